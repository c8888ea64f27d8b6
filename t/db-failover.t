#!/usr/bin/perl
# Lists of servers, txn and reconnect on SQLite, where no server is needed:
# what every back end shares. The cluster files run the same against a
# real Galera cluster and a PostgreSQL standby.
use strict;
use warnings;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr error_of);
use Test::More;
use Tavrel::DB;

sub state_of { my ($e) = @_; ref $e ? $e->state : defined $e ? "died: $e" : 'lived' }

my $good = sqlite_connstr();

subtest 'a list of servers' => sub {
    my $db = Tavrel::DB->connect(['Driver=NoSuchDriver;', 'DSN=NoSuchSource', $good]);
    is($db->query('SELECT 1')->array->[0], 1, 'the first that answers is used');
    isa_ok($db, 'Tavrel::DB');
    my $e = error_of { Tavrel::DB->connect(['Driver=NoSuchDriver;', 'DSN=NoSuchSource']) };
    ok(ref $e, 'none answers: connect dies');
    like($e->message, qr/\Ano server of 2 answered: server 1: .*NoSuchDriver.*; DSN NoSuchSource: /,
        'naming every attempt');
    # Each attempt leaves one record or more (iODBC adds the loader's text
    # to its IM003 where unixODBC gives one record), in order.
    my @marks = map { $_->{server} // 'unmarked' } @{ $e->records };
    my @attempts;
    for (@marks) { push @attempts, $_ unless @attempts && $attempts[-1] eq $_ }
    is_deeply(\@attempts, ['server 1', 'DSN NoSuchSource'],
        'with the records of each, marked with its server, in order') or diag explain \@marks;
    like("$e", qr/at \Q$0\E line \d+/, "located at the script's call");
    $e = error_of { Tavrel::DB->connect([]) };
    is(state_of($e), 'HY000', 'an empty list dies with HY000');
    for my $bad ([role => 'leader'], [servers => 'host'], [nosuch => 1]) {
        $e = error_of { Tavrel::DB->connect($good, @$bad) };
        is(state_of($e), 'HY000', "$bad->[0] => $bad->[1] dies with HY000");
    }
    $db = Tavrel::DB->connect([$good], role => 'primary');
    is($db->query('SELECT 2')->array->[0], 2, 'SQLite counts as a primary');
    $e = error_of { Tavrel::DB->connect([$good], role => 'standby') };
    like(ref $e ? $e->message : "$e", qr/it is not a standby/, 'and never as a standby');
};

subtest 'txn' => sub {
    my $db = Tavrel::DB->connect($good);
    $db->do('CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)');
    is($db->txn(sub { $_[0]->do('INSERT INTO t VALUES (1, 10)'); 'scalar' }), 'scalar',
        "the block's value in scalar context");
    is_deeply([$db->txn(sub { (1, 2, 3) })], [1, 2, 3], 'and in list context');
    is($db->autocommit, 1, 'autocommit is on after it');
    my $calls = 0;
    my $e = error_of {
        $db->txn(sub { ++$calls; $_[0]->do('INSERT INTO t VALUES (2, 20)'); die "mine\n" }, retries => 5)
    };
    is($e, "mine\n", "the block's die propagates as it is");
    is($calls, 1, 'and is not run again');
    is($db->query('SELECT count(*) FROM t')->array->[0], 1, 'its work was rolled back');
    $e = error_of { $db->txn(sub { $_[0]->do('INSERT INTO t VALUES (1, 0)') }, retries => 5) };
    ok(ref $e && $e->state ne '40000', 'a constraint error propagates: ' . state_of($e));
    for my $bad ([retries => -1], [wait => 'soon'], [nosuch => 1]) {
        $e = error_of { $db->txn(sub { 1 }, @$bad) };
        is(state_of($e), 'HY000', "$bad->[0] => $bad->[1] dies with HY000");
    }
    is(state_of(error_of { $db->txn('not code') }), 'HY000', 'a block that is not code dies');
};

subtest 'reconnect' => sub {
    my $db = Tavrel::DB->connect(['Driver=NoSuchDriver;', $good], reconnect => 1);
    isa_ok($db, 'Tavrel::DB::Reconnecting');
    is($db->query('SELECT 3')->array->[0], 3, 'works as any connection');
    $db->disconnect;
    is(state_of(error_of { $db->query('SELECT 1') }), '08003',
        'a disconnected object is not opened again');
};

done_testing;
