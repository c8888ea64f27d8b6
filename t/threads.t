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
use TavrelTest qw(sqlite_connstr config_dir write_odbc_config);
use TavrelServer qw(start_backend);
use TavrelFault qw(labelled_run);
use File::Spec;
use POSIX ();
use Time::HiRes ();

my $threads = $ENV{TAVREL_THREADS} // 8;
my $cycles  = $ENV{TAVREL_THREAD_CYCLES} // 500;
my $dir = config_dir();

# The server back ends, registered before the driver manager first reads
# the configuration; those not installed are left out (and named).
my %server;
for my $name (qw(postgres mariadb)) {
    my $be = start_backend($name);
    if ($be) { $server{$name} = $be } else { diag "no $name: $TavrelServer::why" }
}
write_odbc_config(drivers => { map { $_->{driver_name} => $_->{odbcinst} } values %server });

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

# ------------------------------------------------------------------
# A slow statement on one connection holds up no other connection: three
# threads run short statements on their own connections while a server
# sleeps three seconds on another one. (The margin is wide: without
# concurrency they would wait out the whole sleep.)
my %sleep = (postgres => 'SELECT pg_sleep(3)', mariadb => 'SELECT SLEEP(3)');
for my $name (sort keys %server) {
    my ($slow, $err, $text) = Tavrel::ODBCConnect($server{$name}{connstr});
    ok($slow, "$name: connected for the slow statement") or do { diag "$err $text"; next };
    my @short = map {
        (Tavrel::ODBCConnect(sqlite_connstr(File::Spec->catfile($dir, "thread-$_.db"))))[0]
    } 1 .. 3;
    my $sleeper = threads->create(sub {
        my $t0 = Time::HiRes::time();
        my ($e, @r) = Tavrel::ODBCExecute($slow, $sleep{$name});
        return [$e, Time::HiRes::time() - $t0, "@r"];
    });
    Time::HiRes::sleep(0.3);    # the sleep is under way
    my @runners = map {
        my $id = $_;
        threads->create(sub {
            my $t0 = Time::HiRes::time();
            my @problems;
            for my $i (1 .. 20) {
                my ($e, @names) = Tavrel::ODBCExecute($id, "SELECT $i AS i");
                push @problems, "execute: @names" if $e;
                my ($fe, @row) = Tavrel::ODBCFetch($id);
                push @problems, "fetch ($fe @row)" unless $fe == 0 && "@row" eq $i;
                my ($ge) = Tavrel::ODBCGetError($id);
                push @problems, "error $ge" if $ge;
            }
            return [Time::HiRes::time() - $t0, @problems];
        });
    } @short;
    my @took;
    for my $t (@runners) {
        my ($took, @problems) = @{ $t->join };
        ok(!@problems, "$name: short statements beside the slow one work") or diag "@problems";
        push @took, $took;
    }
    my ($se, $slept, $stext) = @{ $sleeper->join };
    is($se, 0, "$name: the slow statement ran") or diag $stext;
    diag sprintf "%s: slow statement %.2f s; three threads of 20 short statements took %s s",
        $name, $slept, join(', ', map { sprintf '%.3f', $_ } @took);
    ok(!grep({ $_ >= 1.5 } @took), "$name: the short statements did not wait for the slow one");
    Tavrel::ODBCDisconnect($_) for $slow, @short;
}

# ------------------------------------------------------------------
# Every back end under 8 threads of mixed calls while one of them now and
# then disconnects everything: every answer keeps its shape, nothing
# crashes or hangs. In a child with a hard time-out.
my %connstr = (sqlite => sqlite_connstr(File::Spec->catfile($dir, 'thread-1.db')),
    map { (my $c = $server{$_}{connstr}) =~ s/Driver=\Q$server{$_}{driver_name}\E;/Driver=$server{$_}{driver_path};/;
          ($_ => $c) }
        keys %server);
for my $name (sort keys %connstr) {
    my $t0 = Time::HiRes::time();
    # psqlODBC calls setlocale(LC_CTYPE, "") in every connect to learn the
    # client's encoding, unless PGCLIENTENCODING names it. setlocale is not
    # thread-safe: threads connecting at the same moment made the driver
    # read a locale name another thread's setlocale had freed (seen under
    # AddressSanitizer). That is the driver's own race, not the module's.
    local $ENV{PGCLIENTENCODING} = 'UTF8' if $name eq 'postgres';
    my ($r, $lines) = labelled_run(timeout => 60, args => [$connstr{$name}, $threads, $cycles],
        code => <<'PERL');
use threads;
my ($connstr, $threads, $cycles) = @ARGV;
sub ints { !grep { !defined || !/^-?\d+$/ } @_ }
sub worker {
    my ($n) = @_;
    my (@problems, $id, $connects);
    for my $cycle (1 .. $cycles) {
        # A connection lives some cycles, or until a disconnect of all ends it.
        if (!$id || $cycle % 25 == 0) {
            Tavrel::ODBCDisconnect($id) if $id;
            my @c = Tavrel::ODBCConnect($connstr);
            push @problems, "connect (@c)"
                unless @c == 3 && ints(@c[0, 1]) && ($c[0] > 0) == ($c[1] == 0);
            $id = $c[0];
            $connects++;
        }
        my @e = Tavrel::ODBCExecute($id, "SELECT $cycle AS c");
        push @problems, "execute (@e)" unless @e && ints($e[0]) && ($e[0] || "@e" eq "0 c");
        if (!$e[0]) {
            my @f = Tavrel::ODBCFetch($id);
            push @problems, "fetch (@f)"
                unless @f && ints($f[0]) && ($f[0] ? @f == 2 : "@f" eq "0 $cycle");
        }
        my @g = Tavrel::ODBCGetError($id);
        push @problems, "error (@g)" unless @g == 2 && ints($g[0]);
        my @open = Tavrel::ODBCGetConnections();
        push @problems, "connections (@open)" if grep { !/^\d+$/ || $_ == 0 } @open;
        my @d = Tavrel::ODBCGetDSN($id);
        push @problems, "dsn (@d)" unless @d == 2 && ints($d[0]);
        if ($n == 1 && $cycle % 100 == 50) {
            my @all = $cycle % 200 == 50 ? Tavrel::ODBCDisconnect() : Tavrel::ODBCDisconnect(0);
            push @problems, "disconnect all (@all)" if @all;
        }
        last if @problems > 20;
    }
    return [$connects, @problems];
}
my @t = map { my $n = $_; threads->create({ context => 'list' }, sub { @{ worker($n) } }) } 1 .. $threads;
for my $n (1 .. $threads) {
    my ($connects, @problems) = $t[$n - 1]->join;
    show("thread$n" => $connects // 0, @problems);
}
Tavrel::ODBCDisconnect();
show(left => Tavrel::ODBCGetConnections());
PERL
    my $took = Time::HiRes::time() - $t0;
    ok(!$r->{timed_out}, "$name: mixed threads with disconnects of all did not hang")
        or diag $r->{err};
    is($r->{status}, 0, "$name: the child exits cleanly") or diag $r->{err};
    my @bad = map { my $l = $lines->{"thread$_"}; !$l ? "thread $_ gave no report"
        : @$l > 1 ? "thread $_: @{$l}[1 .. ($#$l < 5 ? $#$l : 5)]" : () } 1 .. $threads;
    ok(!@bad, "$name: $threads threads x $cycles cycles, every answer in shape") or diag join "\n", @bad;
    is_deeply($lines->{left}, [], "$name: nothing left open");
    note sprintf '%s: mixed threads took %.1f s', $name, $took;
}

$_->{stop}->() for values %server;
done_testing;
