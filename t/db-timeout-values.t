# Time-out values: fractions honoured (the driver gets the next whole
# second, the module's deadline the exact value), 0 for no limit, negative
# or non-numeric values refused, and values beyond what a driver holds
# never cutting a statement early.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelServer qw(start_backend driver_entry driver_path);
use Time::HiRes ();
use Tavrel::DB;

my $VALGRIND = ($ENV{LD_PRELOAD} // '') =~ /vgpreload/;

sub run_timed {
    my ($code) = @_;
    my $t0 = Time::HiRes::time();
    my $e = eval { $code->(); 1 } ? undef : ($@ || 'died');
    return (Time::HiRes::time() - $t0, $e);
}
sub state_of { my ($e) = @_; ref $e && eval { $e->isa('Tavrel::DB::Error') } ? $e->state : '' }

my $sqlite = Tavrel::DB->connect(TavrelTest::sqlite_connstr());

subtest 'values that die' => sub {
    my $st = $sqlite->prepare('SELECT 1');
    for my $bad (-1, -0.5, 'abc', '', '1x', 'nan', [], undef) {
        my $shown = defined $bad ? (ref $bad ? 'a reference' : "'$bad'") : 'undef';
        my ($took, $e) = run_timed(sub { $st->timeout($bad) });
        is(state_of($e), 'HY000', "timeout($shown) dies") or diag $e // 'lived';
        like("$e", qr/number of seconds, 0 or more/, "timeout($shown): saying what is wanted")
            if $e;
        for my $option (qw(query_timeout login_timeout)) {
            next unless defined $bad;    # undef: the default
            ($took, $e) = run_timed(sub {
                Tavrel::DB->connect(TavrelTest::sqlite_connstr(), $option => $bad) });
            is(state_of($e), 'HY000', "$option => $shown dies");
            like("$e", qr/^\Q$option\E must be a number of seconds/, 'naming the option') if $e;
        }
    }
    is($st->timeout, 0, 'the time-out in force is unchanged');
};

subtest 'values kept' => sub {
    my $st = $sqlite->prepare('SELECT 1');
    is($st->timeout(0.5), 0.5, 'timeout(0.5) is 0.5');
    is($st->timeout, 0.5, 'and stays so');
    is($st->timeout('1.25'), 1.25, 'a numeric text');
    is($st->timeout(0), 0, '0: no limit');
    my $db = Tavrel::DB->connect(TavrelTest::sqlite_connstr(), query_timeout => 0.75);
    is($db->prepare('SELECT 1')->timeout, 0.75, 'query_timeout => 0.75 reaches its statements');
    is($st->timeout(1e12), 1e12, 'a huge value is kept');
    is($st->execute->array->[0], 1, 'and a statement runs under it');
};

my %slow = (
    sqlite => sub { 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c'
        . ' WHERE x < 30000000) SELECT count(*) FROM c' },
    postgres => sub { "SELECT pg_sleep($_[0])" },
    mariadb => sub { "SELECT SLEEP($_[0])" },
);

sub check_backend {
    my ($name, $db, $connstr) = @_;
    $connstr //= TavrelTest::sqlite_connstr();
    subtest "$name: fractions honoured" => sub {
        my $st = $db->prepare($slow{$name}->(5));
        $st->timeout(0.5);
        my ($took, $e) = run_timed(sub { $st->execute->arrays });
        is(state_of($e), 'HYT00', 'timeout(0.5) cuts a 5 s statement') or diag $e // 'ran';
        note sprintf 'timeout(0.5): %.2f s', $took;
        SKIP: {
            skip 'timings mean nothing under valgrind', 2 if $VALGRIND;
            cmp_ok($took, '<', 2.5, 'long before its end');
            cmp_ok($took, '>', 0.45, 'not before the time-out');
        }
        my $short = Tavrel::DB->connect($connstr,
            query_timeout => 0.5);
        ($took, $e) = run_timed(sub { $short->query($slow{$name}->(5))->arrays });
        is(state_of($e), 'HYT00', 'query_timeout => 0.5 cuts it too');
        SKIP: {
            skip 'timings mean nothing under valgrind', 1 if $VALGRIND;
            cmp_ok($took, '<', 2.5, 'long before its end');
        }
        $short->disconnect;
        return if $name eq 'sqlite';
        $st = $db->prepare($slow{$name}->(1.4));
        $st->timeout(1.9);
        ($took, $e) = run_timed(sub { $st->execute->arrays });
        ok(!$e, 'timeout(1.9): a 1.4 s statement is not cut at 1 s') or diag "$e";
        note sprintf 'timeout(1.9), 1.4 s statement: %.2f s', $took;
    };
    return if $name eq 'sqlite';
    subtest "$name: values beyond the driver's range are not cut early" => sub {
        for my $huge (2147484, 4294968, 4294967296, 1e12) {
            my $st = $db->prepare($slow{$name}->(1.2));
            $st->timeout($huge);
            my ($took, $e) = run_timed(sub { $st->execute->arrays });
            ok(!$e, "timeout($huge): a 1.2 s statement runs to its end") or diag "$e";
            cmp_ok($took, '>', 1.1, 'it did run') unless $e;
        }
    };
}

check_backend('sqlite', $sqlite);
for my $name (grep { driver_path($_) } qw(postgres mariadb)) {
    my $be = start_backend($name) or next;
    TavrelTest::write_odbc_config(drivers => { driver_entry($name) });
    my $db = Tavrel::DB->connect($be->{connstr});
    check_backend($name, $db, $be->{connstr});
    $db->disconnect;
    $be->{stop}->();
}

done_testing;
