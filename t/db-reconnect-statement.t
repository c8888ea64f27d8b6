# A prepared statement of a reconnecting connection (reconnect => 1) whose
# link was found broken: its execute and execute_many connect again and
# prepare the text again there, as the connection's own calls do, under the
# same rules: the call that finds the link broken dies with 08S01 and is
# never run again; a link lost with a transaction open stays lost until the
# script rolls back; after a commit whose outcome is unknown (08007) the
# next call connects again. The server side is ended for real from another
# connection (pg_terminate_backend, KILL), or the server stops answering.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of);
use Time::HiRes ();

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(postgres mariadb)) }
use Tavrel::DB;
plan skip_all => 'no server back end' unless @backends;

sub state_of { my ($e) = @_; ref $e ? $e->state : defined $e ? "died: $e" : 'lived' }

my %sql = (
    postgres => { pid => 'SELECT pg_backend_pid()', kill => 'SELECT pg_terminate_backend(%d)',
        there => 'SELECT COUNT(*) FROM pg_stat_activity WHERE pid = %d' },
    mariadb  => { pid => 'SELECT CONNECTION_ID()', kill => 'KILL %d',
        there => 'SELECT COUNT(*) FROM information_schema.processlist WHERE id = %d' },
);

# What finds the link broken first, before the statement runs again: true
# when it did.
my @finders = (
    ['a statement of the connection', sub { my ($db) = @_; error_of { $db->do('SELECT 1') } }],
    ['a query', sub { my ($db) = @_; error_of { $db->query('SELECT 1')->arrays } }],
    ['a ping', sub { !$_[0]->ping }],
);

# How the statement runs again: [name, call, what it gives for 41].
my @runs = (
    ['execute', sub { $_[0]->execute(41)->array->[0] }],
    ['execute_many', sub { $_[0]->execute_many([[41], [42]]) }],
);

for my $be (@backends) {
    my $name = $be->{name};
    my $monitor = Tavrel::DB->connect($be->{connstr});
    $monitor->do('DROP TABLE IF EXISTS tav_rs');
    $monitor->do('CREATE TABLE tav_rs (n INTEGER)');
    my $pid_of = sub { $_[0]->query($sql{$name}{pid})->array->[0] };
    # Ends the connection's server side, and waits until it has gone.
    my $kill = sub {
        my $pid = $pid_of->($_[0]);
        $monitor->do(sprintf $sql{$name}{kill}, $pid);
        my $until = Time::HiRes::time() + 30;
        Time::HiRes::sleep(0.05)
            while $monitor->query(sprintf $sql{$name}{there}, $pid)->array->[0]
            && Time::HiRes::time() < $until;
        Time::HiRes::sleep(0.1);
    };
    my $count = sub { $monitor->query('SELECT COUNT(*) FROM tav_rs')->array->[0] };
    # A statement that tells its session: a SELECT for execute, an INSERT
    # for execute_many.
    my %text = (execute => "SELECT ? + 1", execute_many => 'INSERT INTO tav_rs VALUES (?)');
    my %gives = (execute => 42, execute_many => 2);

    for my $run (@runs) {
        my ($how, $call) = @$run;
        for my $finder (@finders) {
            subtest "$name: $how after $finder->[0] found the link broken" => sub {
                my $db = Tavrel::DB->connect($be->{connstr}, reconnect => 1);
                my $st = $db->prepare($text{$how});
                $call->($st);
                my $before = $pid_of->($db);
                $kill->($db);
                ok($finder->[1]->($db), "$finder->[0] meets the broken link");
                is(error_of { is($call->($st), $gives{$how}, "$how runs") }, undef,
                    "$how connects again and prepares the text there");
                isnt($pid_of->($db), $before, 'over a new session');
                $db->disconnect;
            };
        }

        subtest "$name: $how meeting the broken link itself" => sub {
            my $db = Tavrel::DB->connect($be->{connstr}, reconnect => 1);
            my $st = $db->prepare($text{$how});
            $call->($st);
            $kill->($db);
            my $rows = $count->();
            is(state_of(error_of { $call->($st) }), '08S01', "the $how that meets it dies");
            is($count->(), $rows, 'and was not run again');
            is(error_of { is($call->($st), $gives{$how}, "the next $how runs") }, undef,
                "the next $how connects again");
            $db->disconnect;
        };

        subtest "$name: $how with a transaction open on the lost link" => sub {
            my $db = Tavrel::DB->connect($be->{connstr}, reconnect => 1);
            my $st = $db->prepare($text{$how});
            my $rows = $count->();
            $db->begin;
            $db->do('INSERT INTO tav_rs VALUES (-1)');
            $kill->($db);
            is(state_of(error_of { $call->($st) }), '08S01', "the $how that meets it dies");
            like(error_of { $call->($st) }, qr/transaction open, whose work is lost/,
                "a second $how: still lost, not connected again");
            is(error_of { $db->rollback }, undef, 'rollback connects again');
            is(error_of { is($call->($st), $gives{$how}, "$how runs") }, undef,
                "then $how runs on the new session");
            is($count->(), $rows + ($how eq 'execute_many' ? 2 : 0),
                'nothing of the lost transaction');
            $db->disconnect;
        };
    }

    # Setting the statement's types or time-out needs no server, but the
    # handle they go on is the lost one: they follow the connection first.
    subtest "$name: types and timeout after the link was found broken" => sub {
        my $db = Tavrel::DB->connect($be->{connstr}, reconnect => 1);
        my $st = $db->prepare('SELECT ? + 1');
        my $before = $pid_of->($db);
        $kill->($db);
        ok(error_of { $db->do('SELECT 1') }, 'a statement of the connection meets it');
        is(error_of { is($st->timeout(7), 7, 'timeout set') }, undef,
            'timeout connects again');
        is(error_of { is($st->types('integer'), 1, 'types set') }, undef, 'so does types');
        is($st->execute(41)->array->[0], 42, 'execute runs, as integer');
        is($st->timeout, 7, 'with the time-out set');
        isnt($pid_of->($db), $before, 'over a new session');
        $db->disconnect;
    };

    subtest "$name: execute after a commit whose outcome is unknown" => sub {
        my $db = Tavrel::DB->connect($be->{connstr}, reconnect => 1, query_timeout => 2);
        my $st = $db->prepare('SELECT ? + 1');
        $db->begin;
        $db->do('INSERT INTO tav_rs VALUES (-2)');
        TavrelServer::signal_server($be, 'STOP');
        my $e = error_of { $db->commit };
        TavrelServer::signal_server($be, 'CONT');
        is(state_of($e), '08007', 'the commit given up dies with 08007') or diag "$e";
        is(error_of { is($st->execute(41)->array->[0], 42, 'execute runs') }, undef,
            'the next execute connects again');
        $db->disconnect;
    };
    $monitor->do('DROP TABLE tav_rs');
    $monitor->disconnect;
}
done_testing;
