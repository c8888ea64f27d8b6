# The close type a connection's statement is renewed with.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN fetch_all);
use Tavrel;

my ($db) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected') or BAIL_OUT('no SQLite connection');

is_deeply([Tavrel::ODBCGetStmtCloseType($db)], [0, 'SQL_DROP'], 'a new connection drops its statements');

my $invalid = [911, 'Invalid Statment Close Type'];
my $refused = [911, 'Not a valid Stmt Close Type'];
# type given => (result of the set, what a following get reads)
my @cases = (
    [0 => [0, 'SQL_CLOSE'], [0, 'SQL_CLOSE']],
    [2 => [0, 'SQL_UNBIND'], [0, 'SQL_UNBIND']],
    [1 => [0, 'SQL_DROP'], [0, 'SQL_DROP']],
    [65536 => [0, 'SQL_CLOSE'], [0, 'SQL_CLOSE']],    # only the low 16 bits count
    [3 => $invalid, $invalid],                         # stored, but has no name
    [4 => $refused, $invalid],                         # refused; 3 stays
    [-1 => $refused, $invalid],                        # 65535
);
for my $case (@cases) {
    my ($type, $set, $get) = @$case;
    is_deeply([Tavrel::ODBCSetStmtCloseType($db, $type)], $set, "setting $type");
    Tavrel::ODBCCleanError($db);
    is_deeply([Tavrel::ODBCGetStmtCloseType($db)], $get, "then reading it");
    Tavrel::ODBCCleanError($db);
}

subtest 'a pending error is returned in place of the name' => sub {
    Tavrel::ODBCExecute($db, 'SELECT * FROM no_such_table');
    my @pending = Tavrel::ODBCGetError($db);
    ok($pending[0], 'the connection carries an error');
    is_deeply([Tavrel::ODBCSetStmtCloseType($db, 0)], \@pending, 'setting returns it');
    Tavrel::ODBCCleanError($db);
    is_deeply([Tavrel::ODBCGetStmtCloseType($db)], [0, 'SQL_CLOSE'], 'but stored the type');
};

subtest 'unknown connections' => sub {
    is_deeply([Tavrel::ODBCSetStmtCloseType(99, 0)], [911, 'No such ODBC connection.'], 'set');
    is_deeply([Tavrel::ODBCSetStmtCloseType(99, 7)], $refused, 'set with a bad type: the type message');
    is_deeply([Tavrel::ODBCGetStmtCloseType(99)], [911, 'No such ODBC connection.'], 'get');
    Tavrel::ODBCCleanError(0);
    Tavrel::ODBCSetStmtCloseType(0, 1);
};

Tavrel::ODBCExecute($db, 'CREATE TABLE t (n INTEGER)');
Tavrel::ODBCExecute($db, 'INSERT INTO t VALUES (1), (2), (3)');
for my $type (0, 1, 2, 3) {
    Tavrel::ODBCSetStmtCloseType($db, $type);
    Tavrel::ODBCCleanError($db);
    my @ok;
    for (1 .. 20) {
        my ($err) = Tavrel::ODBCExecute($db, 'SELECT n FROM t ORDER BY n');
        my ($rows, $end) = fetch_all($db);
        push @ok, !$err && @$rows == 3 && $end->[1] eq 'No data records remain.';
    }
    is(scalar(grep { $_ } @ok), 20, "statements keep working under close type $type");
}

Tavrel::ODBCDisconnect();
done_testing;
