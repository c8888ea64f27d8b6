# Connection numbers, lookup, removal, connection 0 and the module-level
# error.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN sqlite_connstr);
use Tavrel;

my $unknown = [911, 'No such ODBC connection.'];

subtest 'connection 0 while it holds no error' => sub {
    my @cases = (
        [ODBCGetError => [0], [0, '']],
        [ODBCGetMaxBufSize => [0], [0, '']],
        [ODBCSetMaxBufSize => [0, 99], [0, '']],
        [ODBCGetDSN => [0], [0, '']],
        # Connection 0 runs no statement: these answer as for an unknown number.
        [ODBCExecute => [0, 'SELECT 1'], $unknown],
        [ODBCFetch => [0], $unknown],
        [ODBCTableList => [0, '', '', '', ''], $unknown],
        [ODBCGetStmtCloseType => [0], [0, 'SQL_DROP']],
        [ODBCRowCount => [0], $unknown],
        [ODBCColAttributes => [0, 'x', 1], [911, 'Field name does not exist']],
        [ODBCCleanError => [0], [0, 0]],
    );
    for my $case (@cases) {
        my ($op, $args, $want) = @$case;
        Tavrel::ODBCCleanError(0);
        no strict 'refs';
        is_deeply([&{"Tavrel::$op"}(@$args)], $want, "$op on connection 0");
    }
    Tavrel::ODBCCleanError(0);
};

subtest 'unknown numbers' => sub {
    is_deeply([Tavrel::ODBCGetDSN(57)], $unknown, 'a number never handed out');
    is_deeply([Tavrel::ODBCGetError(0)], $unknown, 'leaves its error on connection 0');
    is_deeply([Tavrel::ODBCGetError(0)], $unknown, 'which reads the same twice');
    is_deeply([Tavrel::ODBCExecute(0, 'SELECT 1')], $unknown, 'connection 0 then answers with that error');
    is_deeply([Tavrel::ODBCCleanError(12345)], [0, 0], 'cleaning an unknown number');
    is_deeply([Tavrel::ODBCGetError(0)], [0, ''], 'clears the module-level error');
    for my $number (-1, 2**32, 2**32 + 1, -2**31) {
        is_deeply([Tavrel::ODBCGetMaxBufSize($number)], $unknown, "number $number names no connection");
    }
    Tavrel::ODBCCleanError(0);
};

subtest 'numbering and removal' => sub {
    my @ids = map { (Tavrel::ODBCConnect(DSN))[0] } 1 .. 3;
    is_deeply(\@ids, [1, 2, 3], 'numbers start at 1');
    is_deeply([Tavrel::ODBCGetConnections()], [3, 2, 1], 'listed newest first');
    Tavrel::ODBCDisconnect(2);
    is_deeply([Tavrel::ODBCGetConnections()], [3, 1], 'one removed');
    is_deeply([Tavrel::ODBCGetDSN(2)], $unknown, 'a removed number is unknown');
    Tavrel::ODBCCleanError(0);
    Tavrel::ODBCDisconnect($_) for -1, 99, 2**32 + 1;
    is_deeply([Tavrel::ODBCGetConnections()], [3, 1], 'negative, unknown and too wide numbers remove nothing');
    is_deeply([Tavrel::ODBCGetError(0)], [0, ''], 'and record no error');
    {
        no warnings 'numeric';
        Tavrel::ODBCDisconnect('not a number');
    }
    is_deeply([Tavrel::ODBCGetConnections()], [], 'a text that reads as 0 removes every connection');
    my ($next) = Tavrel::ODBCConnect(DSN);
    is($next, 4, 'numbers are not reused');
    Tavrel::ODBCDisconnect();
    is_deeply([Tavrel::ODBCGetConnections()], [], 'no argument removes every connection');
};

subtest 'a non-numeric text looks up connection 0' => sub {
    Tavrel::ODBCGetDSN(57);
    no warnings 'numeric';
    is_deeply([Tavrel::ODBCGetError('abc')], $unknown, 'reads the module-level error');
    Tavrel::ODBCCleanError('abc');
    is_deeply([Tavrel::ODBCGetError(0)], [0, ''], 'and cleans it');
};

subtest 'a second bootstrap keeps the connection list' => sub {
    my ($db) = Tavrel::ODBCConnect(DSN);
    {
        no warnings 'redefine';
        XSLoader::load('Tavrel', $Tavrel::VERSION);
    }
    is_deeply([Tavrel::ODBCGetConnections()], [$db], 'the open connection is still listed');
    is((Tavrel::ODBCGetDSN($db))[0], 0, 'and usable');
    my ($next) = Tavrel::ODBCConnect(DSN);
    is($next, $db + 1, 'numbering goes on');
    Tavrel::ODBCDisconnect();
};

done_testing;
