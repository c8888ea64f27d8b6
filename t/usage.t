# A wrong number of arguments is answered with the usage result, before
# any state is touched.
use strict;
use warnings;
use Test::More;
use B ();
use lib 't/lib';
use TavrelTest;
use Tavrel;

my %usage = (
    ODBCConnect => "usage: (\$Connection, \$Err, \$ErrText) = Connect(\"DSN\");  # DSN must already have been created via ODBC tools\n"
        . "       (\$Connection, \$Err, \$ErrText) = ODBC_Connect(\$Source); #\$Source is a full DSN (\"DSN=XXX; User='YYY'; ...\"\n",
    ODBCExecute => "usage: (\$err,\@fields) = ODBC_Execute(\$connection, \$sql_text)\nprint \"Oops: \$field[0]\" if (\$err);\n",
    ODBCFetch => "usage: (\$err,\@col) = ODBC_Fetch(\$connection)\ndie \"Oops: \$col[0]\" if (\$err);\n",
    ODBCTableList => "usage: (\$Err,\@ColumnNames) = ODBC_TableList(\$connection, \$Qualifier, \$Owner, \$TableName, \$TableType)\n",
    ODBCGetMaxBufSize => "usage: (\$Err, \$Size) = ODBC_GetMaxBufSize(\$Connection)\n",
    ODBCSetMaxBufSize => "usage: (\$Err, \$Size) = ODBC_SetMaxBufSize(\$Connection, \$NewSize)\n",
    ODBCGetConnections => "usage: (\@ConnectionList) = ODBC_GetConnections()\n",
    ODBCGetStmtCloseType => "usage: (\$Err, \$Type) = ODBC_GetStmtCloseType(\$Connection)\n",
    ODBCSetStmtCloseType => "usage: (\$Err, \$Type) = ODBC_SetStmtCloseType(\$Connection, \$Type)\n",
    ODBCGetDSN => "usage: (\$Err, \$DSN) = ODBC_GetDSN(\$Connection)\n",
    ODBCDataSources => "usage: (\$Err, \$DSN) = ODBC_DataSources()\n",
    ODBCDrivers => "usage: (\$Err, \$DSN) = ODBC_Drivers()\n",
    ODBCRowCount => "usage: (\$Err, \$NumOfRows) = ODBC_RowCount(\$Connection)\n",
    ODBCCleanError => "usage: (\$Err) = ODBC_CleanError(\$Connection)\n",
    Info => "usage: (\$ExtName, \$Version, \$Date, \$Author, \$CompileDate, \$Credits) = Info()\n",
    ODBCColAttributes => "usage: (\$Err) = ODBC_ColAttributes(\$Connection, \$ColName, \$Description)\n",
);

# Argument counts that do not fit each operation's rule.
my %wrong = (
    ODBCConnect => [0, 2], ODBCExecute => [0, 1], ODBCFetch => [0],
    ODBCTableList => [0, 4, 6], ODBCGetMaxBufSize => [0, 2], ODBCSetMaxBufSize => [1, 3],
    ODBCGetConnections => [1], ODBCGetStmtCloseType => [0, 2], ODBCSetStmtCloseType => [1, 3],
    ODBCGetDSN => [0, 2], ODBCDataSources => [1], ODBCDrivers => [1], ODBCRowCount => [0, 2],
    ODBCCleanError => [0, 2], Info => [1], ODBCColAttributes => [2, 4],
);

# The module-level error set here must survive every usage answer.
Tavrel::ODBCGetDSN(57);
for my $op (sort keys %wrong) {
    no strict 'refs';
    for my $count (@{ $wrong{$op} }) {
        my @args = (0) x $count;
        my @got = &{"Tavrel::$op"}(@args);
        is_deeply(\@got, [999, $usage{$op}], "$op with $count arguments gives its usage text");
    }
}
is_deeply([Tavrel::ODBCGetError(0)], [911, 'No such ODBC connection.'], 'usage answers changed no error state');

my @usage = Tavrel::ODBCExecute(1);
ok(B::svref_2object(\$usage[0])->FLAGS & B::SVf_NOK, 'the 999 is a floating-point scalar');
is("$usage[0]", '999', 'and prints as 999');

for my $count (1, 3) {
    my @args = ('SQL_DROP') x $count;
    eval { Tavrel::constant(@args) };
    is($@, "Usage: Tavrel::Constant(name, arg)\n", "constant with $count arguments dies with its usage");
}

# Operations without a count rule.
is_deeply([Tavrel::ODBCDisconnect(1, 2, 3)], [], 'ODBCDisconnect takes any arguments');
is_deeply([Tavrel::ODBCGetError(0, 'ignored')], [911, 'No such ODBC connection.'],
    'ODBCGetError ignores arguments after the first');
Tavrel::ODBCCleanError(0);
is_deeply([Tavrel::ODBCGetError()], [0, ''], 'ODBCGetError without an argument reads connection 0');

done_testing;
