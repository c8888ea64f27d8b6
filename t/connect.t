# Opening connections by data source name and by connection string,
# listing and closing them.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN sqlite_connstr sqlite_db);
use Tavrel;

my $unknown = [911, 'No such ODBC connection.'];

subtest 'by data source name and by connection string' => sub {
    my @byName = Tavrel::ODBCConnect(DSN);
    is_deeply(\@byName, [1, 0, ''], 'a bare name connects');
    my ($err, $dsn) = Tavrel::ODBCGetDSN($byName[0]);
    is($err, 0, 'ODBCGetDSN answers');
    like($dsn, qr/^DSN=TavrelTest;/, 'the bare name went as DSN=<name>;');
    like($dsn, qr/Database=\Q${\ sqlite_db()}\E/, 'completed by the driver manager from odbc.ini');

    my @byString = Tavrel::ODBCConnect(sqlite_connstr());
    is_deeply(\@byString, [2, 0, ''], 'a connection string connects');
    like((Tavrel::ODBCGetDSN(2))[1], qr/Database=\Q${\ sqlite_db()}\E/, 'its completed string');

    # A connection string far over the limit is cut, not refused.
    my $long = sqlite_connstr() . 'Padding=' . ('x' x 5000) . ';';
    my ($id, $lerr) = Tavrel::ODBCConnect($long);
    ok($id > 0 && $lerr == 0, 'a connection string longer than 1023 characters still connects')
        or diag "got ($id, $lerr)";
    Tavrel::ODBCDisconnect();
};

subtest 'failed attempts' => sub {
    my ($first) = Tavrel::ODBCConnect(DSN);
    my @failed = Tavrel::ODBCConnect('NoSuchSource');
    is($failed[0], 0, 'an unknown data source gives connection 0');
    ok($failed[1] != 0, 'with an error number');
    like($failed[2], qr/\S/, 'and the driver manager\'s text');
    my ($third) = Tavrel::ODBCConnect(DSN);
    is($third, $first + 2, 'the failed attempt used up a number');
    is_deeply([Tavrel::ODBCGetConnections()], [$third, $first], 'and is not listed');
    is_deeply([Tavrel::ODBCGetError(0)], [0, ''], 'its error lived only in its result');

    # unixODBC answers DSN=; with its default data source; either way the
    # empty name reaches the driver manager rather than being refused.
    # (in the scratch directory: the SQLite driver may take it as a file name)
    require Cwd;
    my $cwd = Cwd::getcwd();
    chdir TavrelTest::config_dir() or die $!;
    my @empty = Tavrel::ODBCConnect('');
    chdir $cwd or die $!;
    isnt($empty[1], 911, 'an empty name is sent to the driver manager');
    Tavrel::ODBCDisconnect($empty[0]) if $empty[0];

    my @tooLong = Tavrel::ODBCConnect('n' x 1019);
    is_deeply(\@tooLong, [0, 911, 'Data source name too long for a connection string'],
        'a bare name too long for DSN=<name>; is refused');
    is_deeply([Tavrel::ODBCGetError(0)], [911, 'Data source name too long for a connection string'],
        'on connection 0');
    Tavrel::ODBCCleanError(0);
    my ($fits) = Tavrel::ODBCConnect('n' x 1018);
    my ($after) = Tavrel::ODBCConnect(DSN);
    is($fits, 0, 'the longest name that fits is tried');
    is($after, $third + 3, 'the refused name used up no number, the tried ones did');
    Tavrel::ODBCDisconnect();
};

subtest 'ODBCGetDSN' => sub {
    is_deeply([Tavrel::ODBCGetDSN(999)], $unknown, 'unknown number');
    Tavrel::ODBCCleanError(0);
    is_deeply([Tavrel::ODBCGetDSN(0)], [0, ''], 'connection 0 without error');
};

subtest 'disconnecting' => sub {
    my @ids = map { (Tavrel::ODBCConnect(DSN))[0] } 1 .. 3;
    is_deeply([Tavrel::ODBCDisconnect($ids[1])], [], 'returns the empty list');
    is_deeply([Tavrel::ODBCGetConnections()], [@ids[2, 0]], 'one closed');
    is_deeply([Tavrel::ODBCExecute($ids[1], 'SELECT 1')], $unknown, 'its number is unknown afterwards');
    Tavrel::ODBCDisconnect(0);
    is_deeply([Tavrel::ODBCGetConnections()], [], '0 closes all');
};

done_testing;
