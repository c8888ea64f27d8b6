#!/usr/bin/perl
# The module under Perl threads: every interpreter of the process shares one
# connection list, so threads that connect, run, fetch and disconnect at the
# same time must each get their own rows and connection numbers that are
# never handed out twice. Loading the module first inside a thread (the
# parent never having loaded it) must work too.
use strict;
use warnings;
use Config;
use Test::More;

BEGIN {
    plan skip_all => 'this perl has no ithreads' unless $Config{useithreads};
}
use threads;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr config_dir);
use File::Spec;
use POSIX ();

my $threads = $ENV{TAVREL_THREADS} // 8;
my $cycles  = $ENV{TAVREL_THREAD_CYCLES} // 500;
my $dir = config_dir();

# ------------------------------------------------------------------
# First load inside threads, in a child perl that has not loaded the module:
# one thread alone, then several at once, then the parent itself.
{
    my $script = File::Spec->catfile($dir, 'thread-load.pl');
    open my $fh, '>', $script or die "$script: $!";
    print {$fh} <<'CHILD';
use strict;
use warnings;
use threads;
use TavrelTest qw(sqlite_connstr);
$| = 1;
sub one_cycle {
    my ($who) = @_;
    require Tavrel;
    my ($id, $err, $text) = Tavrel::ODBCConnect(sqlite_connstr());
    return "$who connect failed: $err $text" unless $id;
    my ($e, @names) = Tavrel::ODBCExecute($id, "SELECT 40 + 2 AS answer");
    return "$who execute failed: @names" if $e;
    my ($fe, @row) = Tavrel::ODBCFetch($id);
    Tavrel::ODBCDisconnect($id);
    return "$who fetched ($fe @row)" unless $fe == 0 && "@row" eq '42';
    return "ok $id";
}
print 'parent-before ', (defined &Tavrel::ODBCConnect ? 'loaded' : 'unloaded'), "\n";
print 'first ', threads->create(\&one_cycle, 'first')->join, "\n";
print 'parent-after ', (defined &Tavrel::ODBCConnect ? 'loaded' : 'unloaded'), "\n";
my @t = map { my $n = $_; threads->create(sub { one_cycle("thread $n") }) } 1 .. 4;
print 'concurrent ', $_->join, "\n" for @t;
print 'parent ', one_cycle('parent'), "\n";
my @left = Tavrel::ODBCGetConnections();
print 'left ', scalar(@left), "\n";
CHILD
    close $fh or die "$script: $!";

    # The child finds the built module and the test helper as this test does.
    # Started without a shell, so that tools that follow children (valgrind)
    # follow it too.
    my @inc = map { "-I$_" } grep { !ref } @INC;
    my $log = File::Spec->catfile($dir, 'thread-load.out');
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        open STDOUT, '>', $log or POSIX::_exit(126);
        open STDERR, '>&', \*STDOUT or POSIX::_exit(126);
        exec { $^X } $^X, @inc, $script or POSIX::_exit(127);
    }
    waitpid $pid, 0;
    my $status = $?;
    my $out = do { local $/; open my $fh, '<', $log or die "$log: $!"; <$fh> // '' };
    is($status, 0, 'child perl loading the module in threads exits cleanly') or diag $out;
    like($out, qr/^parent-before unloaded$/m, 'the child had not loaded the module before its threads did');
    like($out, qr/^first ok (\d+)$/m, 'the module loads and works in a first thread');
    like($out, qr/^parent-after unloaded$/m, 'loading in a thread leaves the parent untouched');
    my @concurrent = $out =~ /^concurrent (.*)$/mg;
    is(scalar(grep { /^ok \d+$/ } @concurrent), 4, 'four threads loading it at once all work')
        or diag $out;
    like($out, qr/^parent ok (\d+)$/m, 'the parent loads it afterwards and works');
    my @ids = $out =~ /^(?:first|concurrent|parent) ok (\d+)$/mg;
    my %u;
    is(scalar(grep { !$u{$_}++ } @ids), scalar(@ids), 'connection numbers unique across loads');
    my ($parent_id) = $out =~ /^parent ok (\d+)$/m;
    ok(defined $parent_id && !grep({ $_ > $parent_id } @ids),
        'the parent continues the numbering the threads used');
    like($out, qr/^left 0$/m, 'no connection left open in the child');
}

# ------------------------------------------------------------------
# Many threads at once, each on its own database file.
require Tavrel;

my @expected;    # per thread: rows of its table
for my $n (1 .. $threads) {
    my $db = File::Spec->catfile($dir, "thread-$n.db");
    my ($id, $err, $text) = Tavrel::ODBCConnect(sqlite_connstr($db));
    BAIL_OUT("setup connect: $err $text") unless $id;
    Tavrel::ODBCExecute($id, 'CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)');
    for my $k (1 .. 5) {
        my $v = "thread $n row $k " . ('x' x ($n * 100 + $k));    # sizes differ per thread
        my ($e, $t2) = Tavrel::ODBCExecute($id, "INSERT INTO t VALUES ($k, '$v')");
        BAIL_OUT("setup insert: $t2") if $e;
        push @{ $expected[$n] }, [$k, $v];
    }
    Tavrel::ODBCDisconnect($id);
}
is_deeply([Tavrel::ODBCGetConnections()], [], 'set-up leaves no connection open');

sub worker {
    my ($n) = @_;
    my $connstr = sqlite_connstr(File::Spec->catfile($dir, "thread-$n.db"));
    my (@ids, @problems);
    for my $cycle (1 .. $cycles) {
        my ($id, $err, $text) = Tavrel::ODBCConnect($connstr);
        unless ($id) { push @problems, "cycle $cycle: connect: $err $text"; next }
        push @ids, $id;
        my $limit = 1 + $cycle % 5;
        my ($e, @names) = Tavrel::ODBCExecute($id, "SELECT k, v FROM t WHERE k <= $limit ORDER BY k");
        if ($e) {
            push @problems, "cycle $cycle: execute: @names";
        } elsif ("@names" ne 'k v') {
            push @problems, "cycle $cycle: columns (@names)";
        } else {
            my @rows;
            while (1) {
                my ($fe, @values) = Tavrel::ODBCFetch($id);
                last if $fe;
                push @rows, \@values;
            }
            my @want = @{ $expected[$n] }[0 .. $limit - 1];
            push @problems, "cycle $cycle: rows differ (" . scalar(@rows) . " rows)"
                unless join("\n", map { "@$_" } @rows) eq join("\n", map { "@$_" } @want);
        }
        # Calls that walk the shared list while other threads change it.
        my @open = Tavrel::ODBCGetConnections();
        push @problems, "cycle $cycle: own connection $id not listed" unless grep { $_ == $id } @open;
        my ($de, $dsn) = Tavrel::ODBCGetDSN($id);
        push @problems, "cycle $cycle: GetDSN ($de $dsn)" unless $de == 0 && $dsn =~ /thread-$n\.db/;
        Tavrel::ODBCDataSources() if $cycle % 50 == 0;
        Tavrel::ODBCDisconnect($id);
        my ($ge) = Tavrel::ODBCGetDSN($id);
        push @problems, "cycle $cycle: $id still answers after disconnect" unless $ge == 911;
        last if @problems > 20;
    }
    return { ids => \@ids, problems => \@problems };
}

my @workers = map { my $n = $_; threads->create({ context => 'scalar' }, \&worker, $n) } 1 .. $threads;
my (%owner, @all_ids);
for my $n (1 .. $threads) {
    my $r = $workers[$n - 1]->join;
    ok($r, "thread $n finished") or next;
    my @p = @{ $r->{problems} };
    ok(!@p, "thread $n: $cycles cycles with its own rows") or diag join "\n", @p[0 .. ($#p < 9 ? $#p : 9)];
    my @ids = @{ $r->{ids} };
    is(scalar @ids, $cycles, "thread $n: a connection in every cycle");
    my @bad = grep { $ids[$_] <= $ids[$_ - 1] } 1 .. $#ids;
    ok(!@bad, "thread $n: connection numbers increase") or diag "at cycles @bad[0 .. 4]";
    for (@ids) { push @all_ids, $_; $owner{$_}++ }
}
my @dups = grep { $owner{$_} > 1 } sort { $a <=> $b } keys %owner;
ok(!@dups, 'no connection number handed out twice') or diag "twice: @dups[0 .. 9]";
is(scalar @all_ids, $threads * $cycles, 'every cycle had a connection');
is_deeply([Tavrel::ODBCGetConnections()], [], 'no connection left open');

done_testing;
