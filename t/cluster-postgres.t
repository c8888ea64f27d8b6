#!/usr/bin/perl
# A real PostgreSQL primary with a streaming standby (on 127.0.0.2, the same
# port): roles, a transaction a serialization failure ended, txn retrying
# it, and a failover: the primary stopped, the standby promoted, a client
# with both servers and role primary writing on. Figures are printed as
# notes.
use strict;
use warnings;
use lib 't/lib';
use TavrelTest '-empty', 'error_of';
use TavrelCluster;
use Test::More;
use Time::HiRes qw(time sleep);
use POSIX ();

my $p;
BEGIN {
    $p = TavrelCluster::start_pg_standby() or TavrelTest::skip_file($TavrelCluster::why);
    TavrelTest::write_odbc_config(drivers => { $p->{driver_name} => $p->{odbcinst} });
}
use Tavrel::DB;

note "primary and streaming standby ready in $p->{startup_seconds} s";
my @cs = map { TavrelCluster::pg_connstr($p, hosts => [$_]) } @{ $p->{hosts} };

sub state_of { my ($e) = @_; ref $e ? $e->state : defined $e ? "died: $e" : 'lived' }

sub recovering { $_[0]->query('SELECT pg_is_in_recovery()')->array->[0] }

my $admin = Tavrel::DB->connect($cs[0]);
$admin->do('CREATE TABLE acct (id INT PRIMARY KEY, v INT NOT NULL)');
$admin->do('INSERT INTO acct VALUES (1, 0), (2, 0)');
$admin->do('CREATE TABLE w (id INT PRIMARY KEY, at DOUBLE PRECISION)');

subtest 'roles' => sub {
    my $db = Tavrel::DB->connect([@cs[1, 0]], role => 'primary');
    is(recovering($db), 0, 'role primary skips the standby listed first');
    $db = Tavrel::DB->connect(\@cs, role => 'standby');
    is(recovering($db), 1, 'role standby skips the primary');
    $db = Tavrel::DB->connect([@cs[1, 0]]);
    is(recovering($db), 1, 'role any takes the first that answers');
    my $e = error_of { Tavrel::DB->connect([$cs[1]], role => 'primary') };
    like(ref $e ? $e->message : "$e", qr/127\.0\.0\.2:\d+: it is not a primary \(pg_is_in_recovery\(\) is true\)/,
        'a standby alone for role primary: connect dies saying why');
};

subtest 'a transaction a serialization failure ended stays ended' => sub {
    my $a = Tavrel::DB->connect($cs[0]);
    my $b = Tavrel::DB->connect($cs[0]);
    $a->begin;
    $a->do('SET TRANSACTION ISOLATION LEVEL REPEATABLE READ');
    $a->query('SELECT v FROM acct WHERE id = 1')->arrays;
    $b->do('UPDATE acct SET v = 100 WHERE id = 1');
    my $e = error_of { $a->do('UPDATE acct SET v = v + 1 WHERE id = 1') };
    is(state_of($e), '40001', 'the conflicting update: 40001');
    # psqlODBC rolls back to a savepoint of its own after a failed
    # statement: the server would go on with the transaction.
    $e = error_of { $a->do('UPDATE acct SET v = 7 WHERE id = 2') };
    is(state_of($e), '40000', 'a later statement dies: the transaction is ended');
    is(state_of(error_of { $a->commit }), '40000', 'and so does commit');
    ok(!error_of { $a->rollback }, 'rollback ends it');
    is($a->query('SELECT v FROM acct WHERE id = 2')->array->[0], 0,
        'nothing of the ended transaction was committed');

    # txn runs it again.
    my $calls = 0;
    my $got = $a->txn(sub {
        my ($db) = @_;
        ++$calls;
        $db->do('SET TRANSACTION ISOLATION LEVEL REPEATABLE READ');
        my $v = $db->query('SELECT v FROM acct WHERE id = 1')->array->[0];
        $b->do('UPDATE acct SET v = v + 10 WHERE id = 1') if $calls == 1;
        $db->do('UPDATE acct SET v = ? WHERE id = 1', $v + 1);
        return "v was $v";
    }, retries => 3);
    is($calls, 2, 'txn ran the block again after the serialization failure');
    is($got, 'v was 110', "and returned the block's value");
    is($a->query('SELECT v FROM acct WHERE id = 1')->array->[0], 111, 'the second run committed');
    $calls = 0;
    $e = error_of { $a->txn(sub { ++$calls; $_[0]->do('SELECT * FROM no_such_table') }, retries => 3) };
    is(state_of($e), '42P01', 'another error propagates');
    is($calls, 1, 'at once');
    is($a->autocommit, 1, 'and the transaction was rolled back');
    $e = error_of { $a->txn(sub { die "mine\n" }) };
    is($e, "mine\n", "the block's own die propagates as it is");
};

subtest 'a link lost with a transaction open' => sub {
    my $db = Tavrel::DB->connect($cs[0], reconnect => 1);
    my $killer = Tavrel::DB->connect($cs[0]);
    my $pid = $db->query('SELECT pg_backend_pid()')->array->[0];
    $db->begin;
    $db->do('INSERT INTO w VALUES (-1, 0)');
    $killer->do("SELECT pg_terminate_backend($pid)");
    sleep 0.2;
    my $e = error_of { $db->do('INSERT INTO w VALUES (-2, 0)') };
    is(state_of($e), '08S01', 'the next statement: 08S01');
    $e = error_of { $db->do('INSERT INTO w VALUES (-3, 0)') };
    like(ref $e ? $e->message : "$e", qr/transaction open, whose work is lost/,
        'later calls say the transaction is lost; no silent reconnect');
    is(state_of(error_of { $db->commit }), '08S01', 'commit dies too');
    ok(!error_of { $db->rollback }, 'rollback: the connection is opened again');
    isnt($db->query('SELECT pg_backend_pid()')->array->[0], $pid, 'a new session');
    is($db->query('SELECT count(*) FROM w WHERE id < 0')->array->[0], 0, 'nothing of the lost transaction');
    my $st = $db->prepare('SELECT ? + 1, pg_backend_pid()');
    $st->timeout(7);
    my $res = $st->execute(1);
    $pid = $db->query('SELECT pg_backend_pid()')->array->[0];
    $killer->do("SELECT pg_terminate_backend($pid)");
    sleep 0.2;
    is(state_of(error_of { $st->execute(2) }), '08S01',
        'a prepared statement run on the broken link dies');
    is($db->query('SELECT 3')->array->[0], 3,
        'outside a transaction, the next call on the connection reconnects');
    my $now = $db->query('SELECT pg_backend_pid()')->array->[0];
    is_deeply($st->execute(41)->array, [42, $now],
        'a statement prepared before the break is prepared again on the new connection');
    is($st->timeout, 7, 'with its own time-out');
    is(state_of(error_of { $res->array }), 'HY010', 'its result from before the break is closed');
};

subtest 'a commit whose outcome is unknown is not run again' => sub {
    my $db = Tavrel::DB->connect($cs[0], query_timeout => 2, reconnect => 1);
    my $calls = 0;
    my $t0;
    my $e = error_of {
        $db->txn(sub {
            ++$calls;
            $_[0]->do('INSERT INTO w VALUES (-10, 0)');
            # The server stops answering before the commit goes.
            if ($calls == 1) {
                TavrelServer::signal_server($p->{primary}, 'STOP');
                $t0 = time;
            }
        }, retries => 5);
    };
    my $took = time - ($t0 // time);
    TavrelServer::signal_server($p->{primary}, 'CONT');
    is(state_of($e), '08007', 'the commit given up dies with 08007') or diag "$e";
    is($calls, 1, 'txn did not run the block again');
    cmp_ok($took, '<', 2 + 1 + 4, sprintf 'within the time-out and the grace (%.1f s)', $took);
    my $there = Tavrel::DB->connect($cs[0])->query('SELECT count(*) FROM w WHERE id = -10')->array->[0];
    note "outcome-unknown figures: commit given up after ${\ sprintf '%.1f', $took} s; the row is "
        . ($there ? 'there (it committed)' : 'not there (it did not commit)');
    is($db->query('SELECT 1')->array->[0], 1, 'the next call reconnects');
};

subtest 'failover: primary stopped, standby promoted' => sub {
    my $go = "$p->{dir}/go";
    my $stop = "$p->{dir}/stop";
    pipe my $r, my $wr or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        my %out;
        eval {
            my $db = Tavrel::DB->connect(\@cs, role => 'primary', reconnect => 1,
                login_timeout => 2, query_timeout => 5);
            my ($n, $failed) = (0, 0);
            my (@ok, $last_before, $first_after);
            my $broken;
            my $started = time;
            while (!-e $stop && time - $started < 60) {
                my $id = ++$n;
                my $e = error_of { $db->do('INSERT INTO w VALUES (?, ?)', $id, time) };
                if ($e) { ++$failed; $broken //= time; sleep 0.02; next }
                push @ok, $id;
                $first_after //= time if $broken;
                sleep 0.005;
            }
            %out = (ok => "@ok", failed => $failed, first_after => $first_after // '',
                    broken => $broken // '', now => recovering($db));
        };
        $out{error} = "$@" =~ s/\n/ /gr if $@;
        print {$wr} map { "$_=$out{$_}\n" } sort keys %out;
        close $wr;
        POSIX::_exit(0);
    }
    close $wr;
    sleep 1.5;
    my $t_stop = time;
    TavrelCluster::pg_stop_primary($p);
    my $t_stopped = time;
    TavrelCluster::pg_promote($p);
    my $t_promoted = time;
    sleep 3;
    open my $fh, '>', $stop or die;
    close $fh;
    my %out = map { chomp; split /=/, $_, 2 } <$r>;
    waitpid $pid, 0;
    is($out{error}, undef, 'the client ran to its end');
    ok($out{first_after}, 'it wrote again after the failover');
    is($out{now}, 0, 'on the new primary');
    my $db = Tavrel::DB->connect($cs[1]);
    my %there = map { $_->[0] => 1 } @{ $db->query('SELECT id FROM w WHERE id > 0')->arrays };
    my @ok = split ' ', $out{ok} // '';
    my $lost = grep { !$there{$_} } @ok;
    is($lost, 0, 'every write reported committed is on the new primary');
    my $write_gap = $out{first_after} ? $out{first_after} - $t_stop : -1;
    cmp_ok($write_gap, '<', 20, 'the first write after the stop came in time');
    note sprintf "failover figures: %d rows written, %d failed writes, lost %d; stop took %.2f s,"
        . " promotion %.2f s; first successful write %.2f s after the stop began",
        scalar(@ok), $out{failed} // 0, $lost, $t_stopped - $t_stop, $t_promoted - $t_stopped, $write_gap;
};

$p->{stop}->();
done_testing;
