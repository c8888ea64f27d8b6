# A signal handler that runs Perl code at once (an "unsafe" handler set with
# POSIX::sigaction) can call the module while one of its operations is in
# progress on the same thread. Such a call cannot wait for the operation it
# interrupted: it must answer at once with an error and change nothing,
# and the interrupted operation must then finish normally.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault;

my $again = 'Tavrel was called again from inside one of its own operations';
# The long statement counts rows in SQLite. Its length is measured on this
# machine first and the count chosen for about $seconds seconds, while the
# signal comes after half a second: the statement is still running then
# on a fast idle machine, and a slow loaded one only makes it longer.
# TAVREL_REENTRY_ROWS fixes the count instead.
my $seconds = 4;

my ($r, $lines) = labelled_run(timeout => $ENV{TAVREL_REENTRY_TIMEOUT} // 180,
    args => [$seconds, $ENV{TAVREL_REENTRY_ROWS} // 0], code => <<'PERL');
use POSIX ();
use Time::HiRes ();
$| = 1;
my ($db) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
my ($db2) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
my $count = sub {
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < $_[0]) "
        . "SELECT count(*) AS n FROM c";
};
my ($seconds, $rows) = @ARGV;
unless ($rows) {
    # Doubled until one run takes a fifth of a second, then scaled.
    my ($n, $took) = (50_000, 0);
    while (1) {
        my $t0 = Time::HiRes::time();
        my ($e, $t) = Tavrel::ODBCExecute($db, $count->($n));
        die "calibration: $t\n" if $e;
        Tavrel::ODBCFetch($db);
        $took = Time::HiRes::time() - $t0;
        last if $took >= 0.2 || $n >= 1 << 40;
        $n *= 2;
    }
    $rows = int($n * $seconds / $took);
}
show(rows => $rows);
# The second connection holds an error of its own, which the calls from
# inside must leave as it is.
Tavrel::ODBCExecute($db2, 'SELECT * FROM no_such_table');
show(db2_before => Tavrel::ODBCGetError($db2));
Tavrel::ODBCCleanError(0);
my %inner;
my $act = POSIX::SigAction->new(sub {
    $inner{GetError} = [Tavrel::ODBCGetError($db2)];
    $inner{Execute} = [Tavrel::ODBCExecute($db2, 'SELECT 1')];
    $inner{Fetch} = [Tavrel::ODBCFetch($db)];
    $inner{Connect} = [Tavrel::ODBCConnect(TavrelTest::sqlite_connstr())];
    $inner{Connections} = [Tavrel::ODBCGetConnections()];
    $inner{at} = time;
});
$act->safe(0);    # run the handler at once, inside the module's call
POSIX::sigaction(POSIX::SIGALRM(), $act) or die "sigaction: $!";
my $start = time;
Time::HiRes::ualarm(500_000);
my @outer = Tavrel::ODBCExecute($db, $count->($rows));
my @row = Tavrel::ODBCFetch($db);
Time::HiRes::ualarm(0);
show(outer => @outer);
show(row => @row);
show(handler_ran => exists $inner{at} ? 1 : 0);
show("inner_$_" => @{ $inner{$_} }) for grep { $_ ne 'at' } keys %inner;
show(db_after => Tavrel::ODBCGetError($db));
show(db2_after => Tavrel::ODBCGetError($db2));
show(root_after => Tavrel::ODBCGetError(0));
show(open_after => Tavrel::ODBCGetConnections());
PERL

ok(!$r->{timed_out}, 'the call from inside did not hang the process')
    or diag "killed after the time-out; stderr: $r->{err}";
is($r->{status}, 0, 'the child exits cleanly') or diag $r->{err};
is_deeply($lines->{handler_ran}, [1], 'the handler ran during the long statement');
my $refused = [911, $again];
for my $op (qw(GetError Execute Fetch)) {
    is_deeply($lines->{"inner_$op"}, $refused, "ODBC$op from inside answers at once with the refusal");
}
is_deeply($lines->{inner_Connect}, [0, @$refused], 'ODBCConnect from inside: (0, 911, the refusal)');
is_deeply($lines->{outer}, [0, 'n'], 'the interrupted statement completes');
is_deeply($lines->{row}, [0, @{ $lines->{rows} || [] }], 'and its row is fetched');
is_deeply($lines->{db_after}, [0, ''], 'the outer connection shows its own result');
is_deeply($lines->{db2_after}, $lines->{db2_before}, 'the connection called from inside is unchanged');
is_deeply($lines->{root_after}, [0, ''], 'nothing recorded on connection 0');
is(scalar @{ $lines->{open_after} || [] }, 2, 'the connect from inside opened nothing');

done_testing;
