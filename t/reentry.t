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
# Rows the long statement counts: a few seconds' work for SQLite.
my $rows = $ENV{TAVREL_REENTRY_ROWS} // 6_000_000;

my ($r, $lines) = labelled_run(timeout => $ENV{TAVREL_REENTRY_TIMEOUT} // 20, args => [$rows],
    code => <<'PERL');
use POSIX ();
$| = 1;
my ($db) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
my ($db2) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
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
alarm 1;
my @outer = Tavrel::ODBCExecute($db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
    . "SELECT x + 1 FROM c WHERE x < $ARGV[0]) SELECT count(*) AS n FROM c");
my @row = Tavrel::ODBCFetch($db);
alarm 0;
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
is_deeply($lines->{row}, [0, $rows], 'and its row is fetched');
is_deeply($lines->{db_after}, [0, ''], 'the outer connection shows its own result');
is_deeply($lines->{db2_after}, $lines->{db2_before}, 'the connection called from inside is unchanged');
is_deeply($lines->{root_after}, [0, ''], 'nothing recorded on connection 0');
is(scalar @{ $lines->{open_after} || [] }, 2, 'the connect from inside opened nothing');

done_testing;
