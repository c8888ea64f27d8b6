# Number arguments are read over their whole range: a fraction truncates
# toward zero like Perl's int, but no value that is not a connection number
# (negative fractions, NaN, the infinities) may land on connection 0 (which
# means "all" to ODBCDisconnect), and a size beyond the 32-bit limit is held
# at the largest limit instead of wrapping.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN);
use Tavrel;

my $unknown = [911, 'No such ODBC connection.'];
my $NaN = 'nan' + 0;
my $Inf = 9**9**9;

my ($first) = Tavrel::ODBCConnect(DSN);
is($first, 1, 'the first connection is number 1') or BAIL_OUT('numbering is off');

subtest 'a positive fraction truncates' => sub {
    my ($err, $text) = Tavrel::ODBCExecute($first, 'SELECT * FROM no_such_table');
    ok($err, 'connection 1 holds an error of its own');
    Tavrel::ODBCCleanError(0);
    is_deeply([Tavrel::ODBCGetError(1.7)], [$err, $text], 'ODBCGetError(1.7) reads connection 1');
    is_deeply([Tavrel::ODBCGetMaxBufSize(1.2)], [0, 10240], 'ODBCGetMaxBufSize(1.2) too');
    Tavrel::ODBCCleanError($first);
};

subtest 'numbers that name no connection' => sub {
    for my $case ([-0.5 => '-0.5'], [$NaN => 'NaN'], [$Inf => 'Inf'], [-$Inf => '-Inf']) {
        my ($number, $label) = @$case;
        Tavrel::ODBCCleanError(0);
        is_deeply([Tavrel::ODBCGetError($number)], $unknown, "ODBCGetError($label)");
        is_deeply([Tavrel::ODBCGetError(0)], $unknown, "ODBCGetError($label) recorded on connection 0");
    }
    Tavrel::ODBCCleanError(0);
    no warnings 'uninitialized';
    is_deeply([Tavrel::ODBCGetError(undef)], [0, ''], 'undef reads as 0: connection 0');
};

subtest 'disconnecting by numbers that name no connection' => sub {
    for my $case ([-0.5 => '-0.5'], [$NaN => 'NaN'], [$Inf => 'Inf'], [-$Inf => '-Inf']) {
        my ($number, $label) = @$case;
        my @open = Tavrel::ODBCGetConnections();
        push @open, (Tavrel::ODBCConnect(DSN))[0] while @open < 2;
        @open = Tavrel::ODBCGetConnections();
        Tavrel::ODBCDisconnect($number);
        is_deeply([Tavrel::ODBCGetConnections()], \@open, "ODBCDisconnect($label) closes nothing");
    }
};

subtest 'the value limit' => sub {
    my ($db) = Tavrel::ODBCConnect(DSN);
    my @cases = (
        [1e9 => '1e9', 1e9],
        [2**31 => '2**31', 2147483647],
        [1e19 => '1e19', 2147483647],
        [2**63 => '2**63', 2147483647],
        [2**64 => '2**64', 2147483647],
        [1e30 => '1e30', 2147483647],
        [$Inf => 'Inf', 2147483647],
        [$NaN => 'NaN', 0],
        [-5 => '-5', 0],
        [-$Inf => '-Inf', 0],
        [undef, 'undef', 0],
        [77.9 => '77.9', 77],
    );
    no warnings 'uninitialized';
    for my $case (@cases) {
        my ($value, $label, $want) = @$case;
        Tavrel::ODBCSetMaxBufSize($db, 100);
        is_deeply([Tavrel::ODBCSetMaxBufSize($db, $value)], [0, $want], "ODBCSetMaxBufSize($label)");
        is_deeply([Tavrel::ODBCGetMaxBufSize($db)], [0, $want], "$label: kept");
    }
};

Tavrel::ODBCDisconnect();
Tavrel::ODBCCleanError(0);
done_testing;
