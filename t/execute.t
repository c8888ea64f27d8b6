# Running statements and reading their column names.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN fetch_all);
use Tavrel;

my ($db) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected') or BAIL_OUT('no SQLite connection');

is_deeply([Tavrel::ODBCExecute($db, 'CREATE TABLE people (id INTEGER, Name VARCHAR(30), note TEXT)')],
    [0], 'a statement without a result gives (0)');
is_deeply([Tavrel::ODBCExecute($db, "INSERT INTO people VALUES (1, 'Ada', NULL)", 'ignored')],
    [0], 'a third argument is ignored');
is_deeply([Tavrel::ODBCExecute($db, 'SELECT id, Name, note FROM people')], [0, 'id', 'Name', 'note'],
    'a SELECT gives its column names in order, as the driver spells them');

subtest 'a statement longer than 1023 bytes runs whole' => sub {
    my $literal = 'x' x 3000;
    is_deeply([Tavrel::ODBCExecute($db, "SELECT '$literal' AS long_value")], [0, 'long_value'], 'executed');
    Tavrel::ODBCSetMaxBufSize($db, 5000);
    my ($rows) = fetch_all($db);
    is(length $rows->[0][0], 3000, 'its whole text came back');
    Tavrel::ODBCSetMaxBufSize($db, 10240);
};

subtest 'a rejected statement' => sub {
    my ($err, $text) = Tavrel::ODBCExecute($db, 'SELECT * FROM no_such_table');
    ok($err != 0, 'gives the driver\'s error number');
    like($text, qr/no_such_table/, 'and its message');
    is_deeply([Tavrel::ODBCGetError($db)], [$err, $text], 'which stays on the connection');
    is_deeply([Tavrel::ODBCExecute($db, 'SELECT 1 AS one')], [0, 'one'], 'the next statement clears it');
    is_deeply([Tavrel::ODBCGetError($db)], [0, ''], 'and starts from an empty error state');
};

is_deeply([Tavrel::ODBCExecute(77, 'SELECT 1')], [911, 'No such ODBC connection.'],
    'an unknown connection runs nothing');
Tavrel::ODBCCleanError(0);

Tavrel::ODBCDisconnect();
done_testing;
