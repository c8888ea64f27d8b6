# A time-out that fires as a statement ends never turns its success into a
# failure: every HYT00 left no row, every success left one. And a prepared
# statement that timed out runs again (MariaDB's driver hangs on executing
# a cancelled prepared statement unless it is prepared again).
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelServer qw(start_backend driver_entry driver_path);
use POSIX ();
use Time::HiRes ();
use Tavrel::DB;

# The servers that are there, started now: a machine without any skips.
my (%server, @why);
for my $name (qw(postgres mariadb)) {
    my $be = start_backend($name);
    if ($be) { $server{$name} = $be } else { push @why, "$name: $TavrelServer::why" }
}
my @names = sort keys %server;
plan skip_all => "no server back end (@why)" unless @names;
my $VALGRIND = ($ENV{LD_PRELOAD} // '') =~ /vgpreload/;
my $CHILDREN = 4;
my $ROUNDS = 6;

# A hang must fail the test, not hold it: a guard kills this process.
my $parent = $$;
my $guard = fork // die "fork: $!";
if (!$guard) {
    sleep 240;
    kill 'KILL', $parent;
    POSIX::_exit(0);
}

sub state_of { my ($e) = @_; ref $e && eval { $e->isa('Tavrel::DB::Error') } ? $e->state : '' }
sub run_timed {
    my ($code) = @_;
    my $t0 = Time::HiRes::time();
    my $e = eval { $code->(); 1 } ? undef : ($@ || 'died');
    return (Time::HiRes::time() - $t0, $e);
}

my %sql = (
    postgres => { sleep => 'SELECT pg_sleep(?)',
        insert => 'INSERT INTO tav_race (id) SELECT ? FROM (SELECT pg_sleep(?)) AS s' },
    mariadb => { sleep => 'SELECT SLEEP(?)',
        insert => 'INSERT INTO tav_race (id) SELECT ? FROM (SELECT SLEEP(?)) AS s' },
);

for my $name (@names) {
    my $be = $server{$name};
    TavrelTest::write_odbc_config(drivers => { driver_entry($name) });
    my $db = Tavrel::DB->connect($be->{connstr});

    subtest "$name: a timed-out prepared statement runs again" => sub {
        my $st = $db->prepare($sql{$name}{sleep});
        $st->timeout(1);
        for my $round (1, 2) {
            my ($took, $e) = run_timed(sub { $st->execute(5)->arrays });
            is(state_of($e), 'HYT00', "execution $round ends at the time-out")
                or diag $e // 'it ran';
            SKIP: {
                skip 'timings mean nothing under valgrind', 1 if $VALGRIND;
                cmp_ok($took, '<', 4, "execution $round: within the time-out and the grace");
            }
            note sprintf 'execution %d: %.2f s', $round, $took;
        }
        my ($took, $e) = run_timed(sub { $st->execute(0)->arrays });
        ok(!$e, 'then a short one runs') or diag "$e";
        cmp_ok($took, '<', 2, 'promptly');
        is($db->query('SELECT 3')->array->[0], 3, 'the connection goes on');
    };

    subtest "$name: a success is never reported as a time-out" => sub {
        $db->do('CREATE TABLE tav_race (id INTEGER)');
        my %outcome;
        my @kids;
        for my $child (0 .. $CHILDREN - 1) {
            pipe(my $r, my $w) or die "pipe: $!";
            my $pid = fork // die "fork: $!";
            if (!$pid) {
                close $r;
                my $c = Tavrel::DB->connect($be->{connstr});
                my $st = $c->prepare($sql{$name}{insert});
                $st->timeout(1);
                for my $round (1 .. $ROUNDS) {
                    my $id = $child * 1000 + $round;
                    my $delay = 0.99 + 0.02 * (($round + $child) % 6) / 5;
                    my $e = eval { $st->execute($id, $delay); 1 } ? undef : $@;
                    my $what = !defined $e ? 'ok' : state_of($e) || 'other';
                    my $warned = grep { "$_" =~ /time-out/ } $c->warnings;
                    print {$w} "$id $what $warned\n";
                }
                close $w;
                exit 0;
            }
            close $w;
            push @kids, [$pid, $r];
        }
        for my $k (@kids) {
            while (my $line = readline $k->[1]) {
                my ($id, $what, $warned) = split ' ', $line;
                $outcome{$id} = [$what, $warned];
            }
            waitpid $k->[0], 0;
        }
        is(scalar keys %outcome, $CHILDREN * $ROUNDS, 'every insert reported');
        my %rows = map { $_->[0] => 1 } @{ $db->query('SELECT id FROM tav_race')->arrays };
        my %count;
        for my $id (sort { $a <=> $b } keys %outcome) {
            my ($what, $warned) = @{ $outcome{$id} };
            $count{$what}++;
            $count{warned}++ if $warned;
            if ($what eq 'ok') {
                ok($rows{$id}, "insert $id succeeded: its row is there");
            } elsif ($what eq 'HYT00') {
                ok(!$rows{$id}, "insert $id timed out: no row");
            } else {
                ok(!$rows{$id}, "insert $id failed ($what): no row");
            }
        }
        note join ', ', map { "$_: $count{$_}" } sort keys %count;
        $db->do('DROP TABLE tav_race');
    };
    $db->disconnect;
    $be->{stop}->();
}

kill 'KILL', $guard;
waitpid $guard, 0;
done_testing;
