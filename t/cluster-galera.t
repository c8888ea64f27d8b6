#!/usr/bin/perl
# A real three-node MariaDB Galera cluster on loopback: lists of servers and
# roles, a transaction a certification conflict ended, txn retrying
# conflicts between two nodes, workers writing while a node is killed and
# rejoins, and a node stopped with SIGSTOP. Figures are printed as notes.
use strict;
use warnings;
use lib 't/lib';
use TavrelTest '-empty', 'error_of';
use TavrelCluster;
use Test::More;
use Time::HiRes qw(time sleep);
use POSIX ();

my $g;
BEGIN {
    $g = TavrelCluster::start_galera(nodes => 3)
        or TavrelTest::skip_file($TavrelCluster::why);
    TavrelTest::write_odbc_config(drivers => { $g->{driver_name} => $g->{odbcinst} });
}
use Tavrel::DB;

note "three Galera nodes synced in $g->{startup_seconds} s";
my @cs = @{ $g->{connstr} };
my %port_of = map { $g->{nodes}[$_]{port} => $_ } 0 .. 2;

sub node_of {
    my ($db) = @_;
    my $port = $db->query("SELECT \@\@port")->array->[0];
    return $port_of{$port};
}

sub state_of { my ($e) = @_; ref $e ? $e->state : defined $e ? "died: $e" : 'lived' }

my $admin = Tavrel::DB->connect($cs[0]);
$admin->do('CREATE TABLE acct (id INT PRIMARY KEY, v INT NOT NULL)');
$admin->do('INSERT INTO acct VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0)');
$admin->do('CREATE TABLE k (id BIGINT PRIMARY KEY, node INT)');

subtest 'a list of servers and a role' => sub {
    my $db = Tavrel::DB->connect([@cs[1, 2, 0]], role => 'primary');
    is(node_of($db), 1, 'the first node of the list that is synced and ready');
    $db = Tavrel::DB->connect($cs[0], servers => ["127.0.0.1:$g->{nodes}[2]{port}",
        "127.0.0.1:$g->{nodes}[0]{port}"]);
    is(node_of($db), 2, 'servers => [host:port, ...] in place of the Server and Port');
    my $e = error_of { Tavrel::DB->connect(\@cs, role => 'standby', login_timeout => 5) };
    ok(ref $e, 'no node is a standby: connect dies');
    like($e->message, qr/no server of 3 answered as standby/, 'saying so');
    my @servers = map { $_->{server} } @{ $e->records };
    is(scalar(@servers), 3, 'with a record of every attempt');
    like("@servers", qr/:$g->{nodes}[$_]{port}\b/, "naming node $_") for 0 .. 2;
    my %seen;
    for (1 .. 30) {
        my $s = Tavrel::DB->connect(\@cs, shuffle => 1, role => 'primary');
        $seen{ node_of($s) }++;
    }
    cmp_ok(scalar(keys %seen), '>=', 2, 'shuffle => 1 spreads the connects: ' . join ', ',
        map { "node $_: $seen{$_}" } sort keys %seen);
    $e = error_of { Tavrel::DB->connect(\@cs, role => 'leader') };
    is(state_of($e), 'HY000', 'an unknown role dies with HY000');
};

subtest 'a transaction a certification conflict ended stays ended' => sub {
    my $a = Tavrel::DB->connect($cs[0]);
    my $b = Tavrel::DB->connect($cs[1]);
    $a->begin;
    $a->do('UPDATE acct SET v = v + 1 WHERE id = 1');
    # Committed on another node: its write set aborts a's transaction.
    $b->do('UPDATE acct SET v = 100 WHERE id = 1');
    # Once a's node has applied that write set (a read there that waits for
    # what the cluster committed before it sees it), a's transaction is
    # aborted: applying it took a's lock. How long that takes is up to a
    # loaded machine; the wait is for the event, bounded generously.
    my $seer = Tavrel::DB->connect($cs[0]);
    $seer->do('SET SESSION wsrep_sync_wait = 1');
    my $until = time + 60;
    sleep 0.1 while $seer->query('SELECT v FROM acct WHERE id = 1')->array->[0] != 100
        && time < $until;
    my $e;
    for my $try (1 .. 600) {
        $e = error_of { $a->query('SELECT v FROM acct WHERE id = 2')->arrays };
        last if $e;
        sleep 0.1;
    }
    is(state_of($e), '40001', 'the next statement of the aborted transaction: 40001')
        or diag(defined $e ? "$e" : 'no error in 60 s');
    is(ref $e ? $e->native : undef, 1213, 'native 1213 (deadlock)');
    $e = error_of { $a->do('UPDATE acct SET v = 7 WHERE id = 2') };
    is(state_of($e), '40000', 'a later statement dies: the transaction is ended');
    like(ref $e ? $e->message : '', qr/rolled the transaction back.*roll back/, 'saying so');
    is(state_of(error_of { $a->commit }), '40000', 'and so does commit');
    is(state_of(error_of { $a->begin }), '40000', 'and begin');
    ok(!error_of { $a->rollback }, 'rollback ends it');
    is($a->query('SELECT v FROM acct WHERE id = 2')->array->[0], 0,
        'nothing of the ended transaction was committed');
    is($a->autocommit, 1, 'and autocommit is on again');
    $admin->do('UPDATE acct SET v = 0');
};

# Runs $code in $n forked workers; each returns a hash of counts, printed by
# the child as key=value lines on its pipe.
sub workers {
    my ($n, $code) = @_;
    my @kids;
    for my $w (0 .. $n - 1) {
        pipe my $r, my $wr or die "pipe: $!";
        my $pid = fork // die "fork: $!";
        if (!$pid) {
            close $r;
            my %out = eval { $code->($w) };
            $out{error} = "$@" if $@;
            $out{error} =~ s/\n/ /g if defined $out{error};
            print {$wr} map { "$_=$out{$_}\n" } sort keys %out;
            close $wr;
            POSIX::_exit(0);
        }
        close $wr;
        push @kids, [$pid, $r];
    }
    return \@kids;
}

sub collect {
    my ($kids) = @_;
    my @results;
    for my $k (@$kids) {
        my ($pid, $r) = @$k;
        my %out = map { chomp; split /=/, $_, 2 } <$r>;
        waitpid $pid, 0;
        push @results, \%out;
    }
    return @results;
}

subtest 'txn: two workers through two nodes, conflicts retried' => sub {
    my $rounds = 40;
    my $kids = workers(2, sub {
        my ($w) = @_;
        my $db = Tavrel::DB->connect($cs[$w], login_timeout => 5, query_timeout => 20);
        my ($calls, $done) = (0, 0);
        for (1 .. $rounds) {
            $db->txn(sub {
                ++$calls;
                my @v = map { $_->[0] } @{ $_[0]->query('SELECT v FROM acct ORDER BY id FOR UPDATE')->arrays };
                # A moment between the read and the writes: the two nodes'
                # transactions overlap, so conflicts are sure to happen.
                sleep 0.005;
                $_[0]->do('UPDATE acct SET v = ? WHERE id = ?', $v[$_ - 1] + 1, $_) for 1 .. 5;
            }, retries => 200);
            ++$done;
        }
        return (calls => $calls, done => $done);
    });
    my @r = collect($kids);
    is($_->{error}, undef, 'a worker ran to its end') for @r;
    my $done = 0;
    $done += $_->{done} // 0 for @r;
    my $retried = 0;
    $retried += ($_->{calls} // 0) - ($_->{done} // 0) for @r;
    is($done, 2 * $rounds, 'every transaction committed');
    TavrelCluster::galera_wait_synced($g);
    for my $i (0 .. 2) {
        my $db = Tavrel::DB->connect($cs[$i]);
        is_deeply([map { $_->[0] } @{ $db->query('SELECT v FROM acct ORDER BY id')->arrays }],
            [(2 * $rounds) x 5], "node $i: the values of a serial run");
    }
    cmp_ok($retried, '>', 0, 'conflicts happened and were retried');
    note "txn figures: $done transactions committed through two nodes, $retried conflicts retried";
};

subtest 'workers insert while a node is killed and rejoins' => sub {
    my $stop_file = "$g->{dir}/stop-writing";
    my $kids = workers(3, sub {
        my ($w) = @_;
        # Each worker starts on its own node and has the others to go to.
        my @list = (@cs[$w .. 2], @cs[0 .. $w - 1]);
        my $db = Tavrel::DB->connect(\@list, role => 'primary', reconnect => 1,
            login_timeout => 3, query_timeout => 10);
        my (@ok, @failed, @unknown, @why);
        my ($retried, $calls, $seq) = (0, 0, 0);
        my $moves = 0;
        my $node = node_of($db);
        my $started = time;
        while (!-e $stop_file && time - $started < 60) {
            my $id = $w * 1_000_000 + ++$seq;
            my $e = error_of {
                $db->txn(sub {
                    ++$calls;
                    $_[0]->do('INSERT INTO k VALUES (?, ?)', $id, $w);
                }, retries => 20, wait => 0.05);
            };
            if (!$e) { push @ok, $id }
            elsif (ref $e && $e->state eq '08007') { push @unknown, $id }
            else {
                push @failed, $id;
                push @why, ref $e ? $e->state : 'die';
                sleep 0.1;
            }
            my $now = eval { node_of($db) };
            if (defined $now && $now != $node) { ++$moves; $node = $now }
        }
        return (ok => "@ok", failed => "@failed", unknown => "@unknown", why => "@why",
                retried => $calls - @ok - @failed - @unknown, moves => $moves);
    });
    sleep 2;
    my $t_kill = time;
    TavrelCluster::galera_kill($g, 1);
    sleep 3;
    my $t_start = time;
    TavrelCluster::galera_start($g, 1);
    my $rejoin = time - $t_start;
    sleep 2;
    open my $fh, '>', $stop_file or die "$stop_file: $!";
    close $fh;
    my @r = collect($kids);
    is($_->{error}, undef, 'a worker ran to its end') for @r;
    my (%ok, %failed, %unknown);
    my ($retried, $moves) = (0, 0);
    for my $r (@r) {
        $ok{$_} = 1 for split ' ', $r->{ok} // '';
        $failed{$_} = 1 for split ' ', $r->{failed} // '';
        $unknown{$_} = 1 for split ' ', $r->{unknown} // '';
        $retried += $r->{retried} // 0;
        $moves += $r->{moves} // 0;
    }
    TavrelCluster::galera_wait_synced($g);
    my ($lost, $dup, $ghost, $unknown_there) = (0, 0, 0, 0);
    my @counts;
    for my $i (0 .. 2) {
        my $db = Tavrel::DB->connect($cs[$i]);
        $db->do('SET SESSION wsrep_sync_wait = 1');
        my %n;
        $n{ $_->[0] }++ for @{ $db->query('SELECT id FROM k')->arrays };
        push @counts, scalar keys %n;
        $lost += grep { !$n{$_} } keys %ok;
        $dup += grep { $n{$_} > 1 } keys %n;
        $ghost += grep { $n{$_} } keys %failed;
        $unknown_there += grep { $n{$_} } keys %unknown if $i == 0;
    }
    cmp_ok(scalar(keys %ok), '>', 50, 'rows were written');
    is($lost, 0, 'no row reported committed is missing on any node');
    is($dup, 0, 'no row is there twice');
    is($ghost, 0, 'no row reported failed is there')
        or diag 'the failures: ' . join ' ', map { $_->{why} // '' } @r;
    is_deeply([@counts[1, 2]], [$counts[0], $counts[0]], 'every node holds the same rows');
    cmp_ok($moves, '>=', 1, 'the worker on the killed node moved to another one');
    note sprintf "kill/rejoin figures: %d rows committed, %d failed, %d outcome unknown (%d of"
        . " them committed), lost %d, duplicated %d, %d transactions run again, %d moves to"
        . " another node, node rejoined in %.1f s (killed %.1f s before its restart)",
        scalar(keys %ok), scalar(keys %failed), scalar(keys %unknown), $unknown_there, $lost, $dup,
        $retried, $moves, $rejoin, $t_start - $t_kill;
};

subtest 'a node stopped with SIGSTOP: the time-outs bound every wait' => sub {
    my $held = Tavrel::DB->connect($cs[2], query_timeout => 2);
    TavrelServer::signal_server($g->{nodes}[2], 'STOP');
    my $t0 = time;
    my $db = Tavrel::DB->connect([@cs[2, 0]], login_timeout => 2, role => 'primary');
    my $took = time - $t0;
    my $connect_took = $took;
    is(node_of($db), 0, 'the connect went on to the next server');
    cmp_ok($took, '<', 2 + 1 + 4, sprintf 'within the login time-out and the grace (%.1f s)', $took);
    $t0 = time;
    my $e = error_of { $held->query('SELECT 1')->arrays };
    $took = time - $t0;
    is(state_of($e), 'HYT00', 'a query on the stopped node dies with HYT00');
    cmp_ok($took, '<', 2 + 1 + 4, sprintf 'within the query time-out and the grace (%.1f s)', $took);
    TavrelServer::signal_server($g->{nodes}[2], 'CONT');
    note sprintf 'SIGSTOP figures: connect past the stopped node %.1f s, query given up %.1f s',
        $connect_took, $took;
};

$g->{stop}->();
done_testing;
