# ping on each back end: true while the server answers (in a failed
# PostgreSQL transaction too), false, without dying and without waiting
# much past its time-out, once the session was ended on the server, the
# server was stopped (SIGSTOP: it still accepts packets but never answers)
# or killed; false after disconnect.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelServer qw(signal_server);
use Time::HiRes ();

my @backends;
BEGIN {
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel::DB;

my $GRACE = 1;    # the module's documented grace
my $SLACK = 4;    # a loaded machine

# What the code returned (or undef and its error) and the seconds it took.
sub timed (&) {
    my ($code) = @_;
    my $t0 = Time::HiRes::time();
    my $got = eval { $code->() };
    my $error = $@;
    return ($got, Time::HiRes::time() - $t0, $error);
}

my %END_SESSION = (
    postgres => ['SELECT pg_backend_pid()', 'SELECT pg_terminate_backend(%d)'],
    mariadb  => ['SELECT CONNECTION_ID()', 'KILL %d'],
);

for my $be (@backends) {
    my $name = $be->{name};
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        my ($got, $took, $e) = timed { $db->ping };
        note sprintf("took %.2f s", $took);
        is($got, 1, 'a live connection pings true') or diag "$e";
        cmp_ok($took, '<', 1 + $SLACK, 'at once');
        is($db->ping(0.5), 1, 'with a time-out of its own');
        is($db->query('SELECT 1')->array->[0], 1, 'the connection goes on after a ping');
        my $bad = eval { $db->ping('soon'); 1 } ? undef : $@;
        is($bad && $bad->state, 'HY000', 'a time-out that is no number dies');

        if ($name eq 'postgres') {
            $db->begin;
            eval { $db->do('SELECT * FROM no_such_table') };
            is($db->ping, 1, 'in a failed transaction, where the server refuses statements: true');
            $db->rollback;
        }
        $db->disconnect;
        ($got, $took, $e) = timed { $db->ping };
        note sprintf("took %.2f s", $took);
        is($got, 0, 'after disconnect: false') or diag "$e";

        return if $name eq 'sqlite';

        # The session ended on the server, the server alive.
        my $monitor = Tavrel::DB->connect($be->{connstr});
        my $victim = Tavrel::DB->connect($be->{connstr});
        my ($pid_sql, $end_sql) = @{ $END_SESSION{$name} };
        $monitor->do(sprintf $end_sql, $victim->query($pid_sql)->array->[0]);
        Time::HiRes::sleep(0.3);
        ($got, $took, $e) = timed { $victim->ping };
        note sprintf("took %.2f s", $took);
        is($got, 0, 'a session ended on the server: false, without dying') or diag "$e";
        cmp_ok($took, '<', 2 + $GRACE + $SLACK, 'soon');
        my $after = eval { $victim->query('SELECT 1'); 1 } ? undef : $@;
        is($after && $after->state, '08S01', 'the connection is lost from then on');

        # The server stopped: the ping's time-out and the grace bound it.
        my $stopped = Tavrel::DB->connect($be->{connstr});
        ok(signal_server($be, 'STOP'), 'server stopped');
        ($got, $took, $e) = timed { $stopped->ping(1) };
        note sprintf("took %.2f s", $took);
        signal_server($be, 'CONT');
        is($got, 0, 'a stopped server: false, without dying') or diag "$e";
        cmp_ok($took, '<', 1 + $GRACE + $SLACK, 'within the time-out and the grace');
        cmp_ok($took, '>', 0.9, 'not before the time-out');
        is(Tavrel::DB->connect($be->{connstr})->ping, 1, 'the server goes on: a new connection pings true');

        # The server killed.
        my $orphan = Tavrel::DB->connect($be->{connstr});
        ok(signal_server($be, 'KILL'), 'server killed');
        Time::HiRes::sleep(0.5);
        ($got, $took, $e) = timed { $orphan->ping(1) };
        note sprintf("took %.2f s", $took);
        is($got, 0, 'a killed server: false, without dying') or diag "$e";
        cmp_ok($took, '<', 1 + $GRACE + $SLACK, 'soon');
        ($got, $took, $e) = timed { $monitor->ping(1) };
        note sprintf("took %.2f s", $took);
        is($got, 0, 'and for every other connection to it') or diag "$e";
    };
}

done_testing;
