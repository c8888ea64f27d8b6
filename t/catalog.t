# The catalog's table list, and the data sources and drivers the driver
# manager knows.
use strict;
use warnings;
use Test::More;
use B ();
use lib 't/lib';
use TavrelTest qw(DSN sqlite_db fetch_all write_odbc_config);

# The configuration the enumerations read, written before the module is
# loaded: three data sources and two drivers.
my (%SOURCES, %DRIVERS);
BEGIN {
    %SOURCES = (
        Alpha => { Driver => 'Extra', Description => 'first by name' },
        Second => { Driver => 'SQLite3', Description => 'the same database', Database => sqlite_db() },
    );
    %DRIVERS = (Extra => "Description=Extra test driver\nA=1\nB=2\n");
    write_odbc_config(sources => \%SOURCES, drivers => \%DRIVERS);
}

use Tavrel;
use TavrelFault qw(labelled_run col_attributes_shim preload_with calls parse_log);

my $NO_CONN = [911, 'No such ODBC connection.'];
my $END = 'No data records remain.';
my $SQL_COLUMN_NAME = Tavrel::constant('SQL_COLUMN_NAME', 0);
my $SQL_COLUMN_TYPE = Tavrel::constant('SQL_COLUMN_TYPE', 0);
my $SQL_FETCH_FIRST = 2;

# The fixture: two tables and a view.
my $FIXTURE = <<'SQL';
CREATE TABLE people (id INTEGER, name VARCHAR(20))
CREATE TABLE pets (id INTEGER, owner INTEGER)
CREATE VIEW named AS SELECT name FROM people
INSERT INTO people VALUES (1, 'ann')
SQL

my ($db, $cerr, $ctext) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected to the test database') or BAIL_OUT("connect: $cerr $ctext");
for my $text (split /\n/, $FIXTURE) {
    my @r = Tavrel::ODBCExecute($db, $text);
    die "$text: $r[1]\n" if $r[0];
}

# ---- the table list ------------------------------------------------------

# Lists the tables of a table list as "name:type", sorted, after checking
# the column names the list answered with.
sub listed {
    my ($what, @args) = @_;
    my ($err, @columns) = Tavrel::ODBCTableList($db, @args);
    is($err, 0, "$what: the table list succeeds") or return;
    my %at;
    @at{@columns} = 0 .. $#columns;
    ok(defined $at{TABLE_NAME} && defined $at{TABLE_TYPE}, "$what: it has TABLE_NAME and TABLE_TYPE columns")
        or return;
    is_deeply([grep { $_ ne uc } @columns], [], "$what: its column names are in upper case");
    my ($rows, $end) = fetch_all($db);
    is($end->[-1], $END, "$what: the rows end as any result does");
    return [sort map { "$_->[$at{TABLE_NAME}]:$_->[$at{TABLE_TYPE}]" } @$rows];
}

my @everything = ('named:VIEW', 'people:TABLE', 'pets:TABLE');
my @lists = (
    # qualifier, owner, table, type: what is listed
    [['', '', '', ''], \@everything, 'no restriction'],
    [['', '', 'people', ''], ['people:TABLE'], 'one table by name'],
    [['', '', 'pe%', ''], ['people:TABLE', 'pets:TABLE'], 'a name pattern'],
    [['', '', 'named', ''], ['named:VIEW'], 'a view by name'],
    [['', '', 'nothing', ''], [], 'a name no table has'],
    [['', '', '', 'TABLE'], ['people:TABLE', 'pets:TABLE'], 'type TABLE'],
    [['', '', '', "'TABLE'"], ['people:TABLE', 'pets:TABLE'], "type 'TABLE' quoted"],
    [['', '', '', 'VIEW'], ['named:VIEW'], 'type VIEW'],
    [['', '', '', "'VIEW'"], ['named:VIEW'], "type 'VIEW' quoted"],
    [['', '', '', "'TABLE','VIEW'"], \@everything, 'both types'],
    [['', '', 'people', 'VIEW'], [], 'a table by name, but only views'],
    [['', '', 'p%', 'TABLE'], ['people:TABLE', 'pets:TABLE'], 'a pattern and a type'],
);
for my $case (@lists) {
    my ($args, $want, $what) = @$case;
    is_deeply(listed($what, @$args), $want, "$what lists (@$want)");
}

# The list is the connection's current result.
my ($err, @columns) = Tavrel::ODBCTableList($db, '', '', 'people', '');
is_deeply([Tavrel::ODBCColAttributes($db, 'table_name', $SQL_COLUMN_NAME)], [0, 'TABLE_NAME'],
    'a column of the list is found by ColAttributes');
is_deeply([Tavrel::ODBCColAttributes($db, 'Table_Type', $SQL_COLUMN_TYPE)], [0, 12],
    'with its attributes');
my ($rows, $end) = fetch_all($db);
is(scalar @$rows, 1, 'and the list is still there to fetch');

# A table list replaces the result of a statement, and clears the
# connection's error but not connection 0's.
Tavrel::ODBCExecute($db, 'SELECT id, name FROM people');
Tavrel::ODBCSetStmtCloseType($db, 9);
Tavrel::ODBCGetDSN(4711);
($err, @columns) = Tavrel::ODBCTableList($db, '', '', 'pets', '');
is($err, 0, 'a table list with an error pending succeeds');
is_deeply([Tavrel::ODBCGetError($db)], [0, ''], 'the connection\'s error was cleared');
is_deeply([Tavrel::ODBCGetError(0)], $NO_CONN, 'connection 0\'s error was not');
($rows) = fetch_all($db);
is(scalar(grep { grep { defined && $_ eq 'pets' } @$_ } @$rows), 1, 'the statement\'s result was replaced');

# Connection 0 has no catalog: it answers as an unknown number does.
is_deeply([Tavrel::ODBCTableList(0, '', '', '', '')], $NO_CONN, 'connection 0 answers with its pending error');
Tavrel::ODBCCleanError(0);
is_deeply([Tavrel::ODBCTableList(0, '', '', '', '')], $NO_CONN,
    'connection 0 without an error answers the same');
for my $number (4711, -1, 2**32 + $db) {
    Tavrel::ODBCCleanError(0);
    is_deeply([Tavrel::ODBCTableList($number, '', '', '', '')], $NO_CONN, "unknown connection $number");
}

my @failed = Tavrel::ODBCTableList(4711, '', '', '', '');
ok(B::svref_2object(\$failed[0])->FLAGS & B::SVf_NOK, 'the error number is a floating-point scalar');

# ---- data sources and drivers --------------------------------------------

my @sources = (0, Alpha => 'Extra', Second => 'SQLite3', DSN() => 'SQLite3');
is_deeply([Tavrel::ODBCDataSources()], \@sources,
    'every data source, each with the driver the driver manager gives as its description');
is_deeply([Tavrel::ODBCDataSources()], \@sources, 'a second walk starts from the first again');

my @listed = Tavrel::ODBCDrivers();
my ($derr, %drivers) = @listed;
is($derr, 0, 'the drivers are listed');
is_deeply([sort keys %drivers], ['Extra', 'SQLite3'], 'every driver of the configuration');
like($drivers{Extra}, qr/A=1;B=2;/, 'the attributes in their order, each ending in ;');
like($drivers{SQLite3}, qr/(?:^|;)Driver=\Q${\ TavrelTest::sqlite_driver_path()}\E;/,
    'the SQLite3 driver with its library');
for my $name (sort keys %drivers) {
    like($drivers{$name}, qr/;\z/, "the attributes of $name end in ;");
    unlike($drivers{$name}, qr/\0|;;/, "and hold no NUL and no empty entry");
}
is_deeply([Tavrel::ODBCDrivers()], \@listed, 'a second walk of the drivers gives the same');
is_deeply([@listed[grep { $_ % 2 } 1 .. $#listed]], [sort keys %drivers], 'in the order of the configuration');

my %usage = (
    ODBCTableList => "usage: (\$Err,\@ColumnNames) = ODBC_TableList(\$connection, \$Qualifier, \$Owner, \$TableName, \$TableType)\n",
    ODBCDataSources => "usage: (\$Err, \$DSN) = ODBC_DataSources()\n",
    ODBCDrivers => "usage: (\$Err, \$DSN) = ODBC_Drivers()\n",
);
for my $case ([ODBCTableList => [], [$db], [$db, '', '', ''], [$db, '', '', '', '', '']],
              [ODBCDataSources => [0], [0, 0]], [ODBCDrivers => [0], ['x', 'y']]) {
    my ($op, @arglists) = @$case;
    no strict 'refs';
    for my $args (@arglists) {
        my $count = @$args;
        is_deeply([&{"Tavrel::$op"}(@$args)], [999, $usage{$op}], "$op with $count arguments gives its usage text");
    }
}

# Each walk reads the configuration as it is now.
write_odbc_config(sources => { %SOURCES, Third => { Driver => 'SQLite3' } }, drivers => \%DRIVERS);
is_deeply([Tavrel::ODBCDataSources()], [0, Alpha => 'Extra', Second => 'SQLite3', DSN() => 'SQLite3', Third => 'SQLite3'],
    'a data source added meanwhile is listed at the next walk');
write_odbc_config(sources => \%SOURCES, drivers => \%DRIVERS);

Tavrel::ODBCDisconnect();

# ---- with the interposer -------------------------------------------------

sub child {
    my (%args) = @_;
    my ($r, $lines) = labelled_run(%args);
    is($r->{status}, 0, "the child ran ($args{what})") or diag $r->{err};
    return ($r, $lines);
}

# A table list answered with information is an error carrying the message.
my $with_table = <<'PERL';
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN());
Tavrel::ODBCExecute($db, 'CREATE TABLE people (id INTEGER)');
show(list => Tavrel::ODBCTableList($db, '', '', '', ''));
show(own => Tavrel::ODBCGetError($db));
PERL
for my $case (['HY000|7|Catalog read with a warning', 1, [7, 'Catalog read with a warning']],
              ['01000|0|Catalog read without a number', 1, [1, 'Catalog read without a number']],
              ['HY001|12|Catalog failed', -1, [12, 'Catalog failed']]) {
    my ($diag, $rc, $want) = @$case;
    my ($r, $lines) = child(what => "table list answering $rc", code => $with_table,
        fault => "SQLTables\@1=$rc", diag => $diag);
    is_deeply($lines->{list}, $want, "a table list answering $rc gives (@$want)");
    is_deeply($lines->{own}, $want, 'and records it on the connection');
    is(scalar(grep { /^SQLTables .*forced/ } @{ $r->{log} }), 1, 'the forced answer came from SQLTables');
}

my ($r, $lines) = child(what => 'table list on connection 0', code => <<'PERL');
Tavrel::ODBCCleanError(0);
show(root => Tavrel::ODBCTableList(0, '', '', '', ''));
show(unknown => Tavrel::ODBCTableList(4711, '', '', '', ''));
PERL
is_deeply($lines->{root}, $NO_CONN, 'connection 0 without an error answers as an unknown number');
is_deeply($lines->{unknown}, $NO_CONN, 'an unknown connection gives the module error');
is_deeply([grep { $_ eq 'SQLTables' } calls($r->{log})], [], 'neither asked the catalog');

# No data source and no driver at all.
($r, $lines) = child(what => 'empty configuration', test_args => ['-empty'], code => <<'PERL');
show(before => Tavrel::ODBCGetError(0));
show(sources => Tavrel::ODBCDataSources());
show(after_sources => Tavrel::ODBCGetError(0));
Tavrel::ODBCCleanError(0);
show(drivers => Tavrel::ODBCDrivers());
show(after_drivers => Tavrel::ODBCGetError(0));
PERL
is_deeply($lines->{before}, [0, ''], 'a child without data sources starts without error');
is_deeply($lines->{sources}, $NO_CONN, 'no data source gives the module error');
is_deeply($lines->{after_sources}, $NO_CONN, 'recorded on connection 0');
is_deeply($lines->{drivers}, $NO_CONN, 'no driver gives the module error');
is_deeply($lines->{after_drivers}, $NO_CONN, 'recorded on connection 0');

# Entries answered with information (their texts cut) are listed, and the
# walk goes on; a walk cut short does not shift the next one.
my $walks = <<'PERL';
TavrelTest::write_odbc_config(sources => { Alpha => { Driver => 'Extra' }, Beta => { Driver => 'SQLite3' } },
    drivers => { Extra => "A=1\nB=2\n" });
show(sources1 => Tavrel::ODBCDataSources());
show(sources2 => Tavrel::ODBCDataSources());
show(drivers1 => Tavrel::ODBCDrivers());
show(drivers2 => Tavrel::ODBCDrivers());
PERL
my @child_sources = (0, Alpha => 'Extra', Beta => 'SQLite3', DSN() => 'SQLite3');
my $child_driver = "Description=SQLite3 ODBC Driver;Driver=" . TavrelTest::sqlite_driver_path() . ";";
my @child_drivers = (0, Extra => 'A=1;B=2;', SQLite3 => $child_driver);
($r, $lines) = child(what => 'walks without faults', code => $walks);
is_deeply($lines->{sources1}, \@child_sources, 'the child lists its three data sources');
is_deeply($lines->{drivers1}, \@child_drivers, 'and its two drivers');

for my $fault ('SQLDataSources@1=1', 'SQLDataSources@2=1', 'SQLDataSources@3=1',
               'SQLDataSources@1=1,SQLDataSources@2=1,SQLDataSources@3=1',
               'SQLDrivers@1=1', 'SQLDrivers@2=1', 'SQLDrivers@1=1,SQLDrivers@2=1') {
    ($r, $lines) = child(what => $fault, code => $walks, fault => $fault,
        diag => '01004|0|String data, right truncated');
    my $forced = grep { /forced/ } @{ $r->{log} };
    is($forced, scalar(split /,/, $fault), "$fault: the entries answered with information");
    is_deeply($lines->{sources1}, \@child_sources, "$fault: every data source is listed");
    is_deeply($lines->{drivers1}, \@child_drivers, "$fault: every driver is listed");
}

for my $case (['SQLDataSources@2=-1', 'SQLDataSources', 'sources', \@child_sources],
              ['SQLDataSources@3=-2', 'SQLDataSources', 'sources', \@child_sources],
              ['SQLDrivers@2=-1', 'SQLDrivers', 'drivers', \@child_drivers]) {
    my ($fault, $fn, $label, $want) = @$case;
    ($r, $lines) = child(what => $fault, code => $walks, fault => $fault);
    is_deeply($lines->{"${label}2"}, $want, "after a walk cut short by $fault the next lists everything");
    # Every walk opens with SQL_FETCH_FIRST; the cut walk ended at the fault.
    my @directions = map { $_->{opt} } grep { $_->{fn} eq $fn } map { parse_log($_) } @{ $r->{log} };
    my ($cut) = $fault =~ /\@(\d+)/;
    is($directions[0], $SQL_FETCH_FIRST, "$fault: the first walk starts at the first entry");
    is($directions[$cut], $SQL_FETCH_FIRST, "$fault: the second walk starts at the first entry again");
}

for my $case (['SQLDataSources@1=-1', 'ODBCDataSources'], ['SQLDrivers@1=-1', 'ODBCDrivers']) {
    my ($fault, $op) = @$case;
    ($r, $lines) = child(what => $fault, code => <<"PERL", fault => $fault);
Tavrel::ODBCCleanError(0);
show(first => Tavrel::$op());
show(root => Tavrel::ODBCGetError(0));
PERL
    is_deeply($lines->{first}, $NO_CONN, "$fault: a walk failing at once gives the module error");
    is_deeply($lines->{root}, $NO_CONN, "$fault: recorded on connection 0");
}

# Column names the driver gives in lower case come back in upper case,
# through a shim that lowers them between the module and the driver manager.
SKIP: {
    my $lib = col_attributes_shim('lower', change => <<'C');
    if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && type == SQL_COLUMN_NAME && text)
        for (char *p = text; *p; p++)
            if (*p >= 'A' && *p <= 'Z') *p += 'a' - 'A';
C
    skip 'no C compiler for the lowering shim', 1 unless $lib;
    ($r, $lines) = child(what => 'lowered names', env => { LD_PRELOAD => preload_with($lib) }, code => <<'PERL');
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN());
Tavrel::ODBCExecute($db, 'CREATE TABLE people (ID INTEGER, Name TEXT)');
show(select => Tavrel::ODBCExecute($db, 'SELECT ID, Name FROM people'));
show(list => Tavrel::ODBCTableList($db, '', '', '', ''));
PERL
    is_deeply($lines->{select}, [0, 'id', 'name'], 'the shim lowers the names of a statement\'s columns');
    my ($lerr, @names) = @{ $lines->{list} || [] };
    is($lerr, 0, 'the table list succeeds through the shim');
    ok(scalar(grep { $_ eq 'TABLE_NAME' } @names), 'and names its columns in upper case')
        or diag "@names";
    is_deeply([grep { $_ ne uc } @names], [], 'every one of them');
}

done_testing;
