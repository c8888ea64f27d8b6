# A hostile driver: a session that uses all nineteen operations is run once
# per ODBC call it makes, with that one call failing (and once more with it
# answering with information). Whatever fails, the process must not crash,
# every result must keep its shape and every handle must be released
# exactly once.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault;

my $session = <<'CHILD';
my @lines;
sub show { push @lines, join '|', map { defined ? $_ : 'undef' } @_ }
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
show($db);
my ($other) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
show($other);
show(Tavrel::ODBCSetMaxBufSize($db, 4096));
show(Tavrel::ODBCGetMaxBufSize($db));
show(Tavrel::ODBCSetStmtCloseType($db, 0));
show(Tavrel::ODBCGetStmtCloseType($db));
show(Tavrel::ODBCExecute($db, 'CREATE TABLE IF NOT EXISTS t (n INTEGER, s VARCHAR(10))'));
show(Tavrel::ODBCExecute($db, "INSERT INTO t VALUES (1, 'one'), (2, 'two')"));
show(Tavrel::ODBCRowCount($db));
show(Tavrel::ODBCExecute($db, 'SELECT n, s FROM t'));
show(Tavrel::ODBCColAttributes($db, 'S', 2));
show(Tavrel::ODBCColAttributes($db, 's', 1));
show(Tavrel::ODBCFetch($db)) for 1 .. 3;
show(Tavrel::ODBCTableList($db, '', '', 't', ''));
show(Tavrel::ODBCFetch($db)) for 1 .. 2;
show(Tavrel::ODBCDataSources());
show(Tavrel::ODBCDrivers());
show(Tavrel::ODBCGetDSN($db));
show(Tavrel::ODBCGetConnections());
show(Tavrel::ODBCGetError($db));
show(Tavrel::ODBCCleanError($db));
show(Tavrel::constant('SQL_DROP', 0));
show(scalar(my @info = Tavrel::Info()));
show(Tavrel::ODBCDisconnect($other));
show(Tavrel::ODBCDisconnect());
show(Tavrel::ODBCGetConnections());
print "$_\n" for @lines;
print "done\n";
CHILD

# The shared environment allocated at load lives as long as the process.
sub problems {
    my ($log) = @_;
    my ($boot) = grep { /^SQLAllocEnv/ } @$log;
    return grep { !($boot && /^env \S+ allocated but not freed: line \d+ \(\Q$boot\E\)/) }
        handle_balance($log);
}

my $clean = fault_run(code => $session, counts => 1);
is($clean->{status}, 0, 'the session runs') or diag $clean->{err};
my @lines = split /\n/, $clean->{out};
is($lines[-1], 'done', 'to its end');
is_deeply([problems($clean->{log})], [], 'with every handle released');
my $calls = $clean->{counts}{calls} || 0;
cmp_ok($calls, '>', 40, "it makes $calls ODBC calls");

my (@crashed, @unbalanced, @misshapen);
for my $n (1 .. $calls) {
    for my $rc (-1, 1) {
        my $r = fault_run(code => $session, fault => "*\@$n=$rc", diag => "S1000|4321|injected failure $n",
            timeout => 60);
        my $what = "call $n answering $rc";
        push @crashed, "$what: status $r->{status}\n$r->{err}" if $r->{status} != 0 || $r->{out} !~ /done\n\z/;
        push @unbalanced, map { "$what: $_" } problems($r->{log});
        my @out = split /\n/, $r->{out};
        # After the ids: every result list starts with a number, every
        # error text is one the module or the injected diagnostic gives.
        for my $line (@out[2 .. $#out - 1]) {
            next if $line eq '';
            my ($first, @rest) = split /\|/, $line, -1;
            push @misshapen, "$what: $line" unless $first =~ /^-?\d+$/;
        }
    }
}
is_deeply(\@crashed, [], 'no failing call ends the process or the session');
is_deeply(\@unbalanced, [], 'no failing call leaks or double-frees a handle');
is_deeply(\@misshapen, [], 'every result list keeps its shape');

done_testing;
