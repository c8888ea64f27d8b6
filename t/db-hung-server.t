# A server that never answers holds no call longer than its time-out and
# the grace after it: a server stopped with SIGSTOP (its kernel still
# accepts connections and acknowledges packets), and a listener that
# accepts and never answers. The connection given up is broken from then
# on (08S01), disconnect works, and once the server goes on a fresh
# connection works. Both interfaces; PostgreSQL and MariaDB.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelServer qw(start_backend driver_entry driver_path signal_server);
use POSIX ();
use Socket qw(PF_INET SOCK_STREAM SOL_SOCKET SO_REUSEADDR INADDR_LOOPBACK pack_sockaddr_in
    unpack_sockaddr_in);
use Time::HiRes ();
use Tavrel;
use Tavrel::DB;

my @names = grep { driver_path($_) } qw(postgres mariadb);
plan skip_all => 'neither the PostgreSQL nor the MariaDB ODBC driver is installed' unless @names;

my $GRACE = 1;     # the module's documented grace
my $SLACK = 4;     # a loaded machine
my $VALGRIND = ($ENV{LD_PRELOAD} // '') =~ /vgpreload/;

my %section = map { $_ => (driver_entry($_))[0] } @names;
TavrelTest::write_odbc_config(drivers => { map { driver_entry($_) } @names });

sub seconds_of (&) {
    my ($code) = @_;
    my $t0 = Time::HiRes::time();
    my $e = eval { $code->(); 1 } ? undef : ($@ || 'died');
    return (Time::HiRes::time() - $t0, $e);
}

sub state_of { my ($e) = @_; ref $e && eval { $e->isa('Tavrel::DB::Error') } ? $e->state : '' }

sub within {
    my ($took, $limit, $what) = @_;
    SKIP: {
        skip 'timings mean nothing under valgrind', 1 if $VALGRIND;
        cmp_ok($took, '<', $limit, sprintf '%s: returned within %.0f s (took %.2f s)',
            $what, $limit, $took);
    }
    note sprintf '%s: %.2f s', $what, $took;
}

# A listener that accepts connections (the kernel completes them) and
# never answers.
socket(my $silent, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
setsockopt($silent, SOL_SOCKET, SO_REUSEADDR, 1);
bind($silent, pack_sockaddr_in(0, INADDR_LOOPBACK)) or die "bind: $!";
listen($silent, 64) or die "listen: $!";
my ($silent_port) = unpack_sockaddr_in(getsockname($silent));
my $password = 'Pw' . join '', map { ('a' .. 'z')[rand 26] } 1 .. 20;
sub silent_connstr {
    my ($name) = @_;
    return "Driver=$section{$name};Server=127.0.0.1;Port=$silent_port;Database=tavrel_test;"
        . "UID=tavrel;PWD=$password;SSLmode=disable;";
}

# The flat ODBCConnect waits its fixed 20 s login time-out: each runs in a
# child of its own while the rest goes on.
my %flat;
for my $name (@names) {
    pipe(my $r, my $w) or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        my $t0 = Time::HiRes::time();
        my @res = Tavrel::ODBCConnect(silent_connstr($name));
        printf {$w} "%.3f %s %s\n", Time::HiRes::time() - $t0, $res[0] // '', $res[1] // '';
        close $w;
        exit 0;    # its own ends, none of the parent's
    }
    close $w;
    $flat{$name} = { pid => $pid, pipe => $r };
}

subtest "login_timeout against a listener that never answers: $_" => sub {
    my $name = $_;
    my ($took, $e) = seconds_of { Tavrel::DB->connect(silent_connstr($name), login_timeout => 2) };
    ok($e, 'the connect dies') or return;
    like(state_of($e), qr/^(?:HYT00|08001|08S01)$/, 'with a time-out or connection state')
        or diag "$e";
    unlike("$e", qr/\Q$password\E/, 'the password stays out of the message');
    within($took, 2 + $GRACE + $SLACK, 'login_timeout => 2');
    cmp_ok($took, '>', 1.5, 'not before the time-out');
    ($took, $e) = seconds_of { Tavrel::DB->connect(silent_connstr($name), login_timeout => 0.5) };
    ok($e, 'a fractional login_timeout: the connect dies');
    within($took, 1 + $GRACE + $SLACK, 'login_timeout => 0.5');
} for @names;

for my $name (@names) {
    subtest "$name stopped with SIGSTOP" => sub {
        my $be = start_backend($name) or plan skip_all => $TavrelServer::why;
        my $short = Tavrel::DB->connect($be->{connstr}, query_timeout => 2);
        my $plain = Tavrel::DB->connect($be->{connstr});
        my $st = $plain->prepare('SELECT ?');
        $st->timeout(2);
        $short->do('SELECT 1');
        $plain->do('CREATE TABLE tav_hung (id INTEGER)');
        my $tx = Tavrel::DB->connect($be->{connstr}, query_timeout => 2, autocommit => 0);
        $tx->do('INSERT INTO tav_hung VALUES (1)');
        my $preparer = Tavrel::DB->connect($be->{connstr}, query_timeout => 2);
        ok(signal_server($be, 'STOP'), 'server stopped');

        my ($took, $e) = seconds_of { $short->query("SELECT 1")->arrays };
        is(state_of($e), 'HYT00', 'query_timeout => 2: the statement dies with HYT00')
            or diag defined $e ? "$e" : 'it returned';
        like("$e", qr/given up/, 'saying the connection was given up');
        within($took, 2 + $GRACE + $SLACK, 'query_timeout => 2');
        cmp_ok($took, '>', 1.9, 'not before the time-out');
        ($took, $e) = seconds_of { $short->query('SELECT 2') };
        is(state_of($e), '08S01', 'the next call on that connection: 08S01');
        like("$e", qr/gave up/, 'saying why');
        cmp_ok($took, '<', 1, 'at once');
        $e = (seconds_of { $short->commit })[1];
        is(state_of($e), '08S01', 'commit too');

        ($took, $e) = seconds_of { $st->execute(1)->arrays };
        is(state_of($e), 'HYT00', '$st->timeout(2): the execution dies with HYT00')
            or diag defined $e ? "$e" : 'it returned';
        within($took, 2 + $GRACE + $SLACK, '$st->timeout(2)');
        ($took, $e) = seconds_of { $st->execute(1) };
        is(state_of($e), '08S01', 'the statement then fails with 08S01');

        ($took, $e) = seconds_of { $tx->commit };
        # Given up on its way, whether it committed is not known: 08007,
        # the time-out's record after it.
        is(state_of($e), '08007', 'commit under query_timeout => 2 dies with 08007 (outcome unknown)')
            or diag defined $e ? "$e" : 'it returned';
        ok(ref $e && grep({ $_->state eq 'HYT00' } @{ $e->records }), 'with the time-out among its records');
        within($took, 2 + $GRACE + $SLACK, 'commit');
        is(state_of((seconds_of { $tx->rollback })[1]), '08S01', 'then that connection is lost');

        # MariaDB's driver prepares on the server; psqlODBC does not.
        ($took, $e) = seconds_of { $preparer->prepare('SELECT ?') };
        within($took, 2 + $GRACE + $SLACK, 'prepare under query_timeout => 2');
        is(state_of($e), 'HYT00', 'prepare on the server dies with HYT00') if $e;

        ($took, $e) = seconds_of { Tavrel::DB->connect($be->{connstr}, login_timeout => 2) };
        ok($e, 'a connect to the stopped server dies') or diag 'it connected';
        within($took, 2 + $GRACE + $SLACK, 'login_timeout => 2 to the stopped server');

        ($took, $e) = seconds_of { $_->disconnect for $short, $plain, $tx, $preparer };
        ok(!$e, 'disconnect works on the given-up connections') or diag "$e";
        cmp_ok($took, '<', 2, 'at once');
        ok(signal_server($be, 'CONT'), 'server goes on');
        my $fresh = Tavrel::DB->connect($be->{connstr}, query_timeout => 2);
        is($fresh->query('SELECT 7')->arrays->[0][0], 7, 'a fresh connection works');
        $fresh->disconnect;
        $be->{stop}->();
    };
}

for my $name (@names) {
    my $f = $flat{$name};
    my $line = readline $f->{pipe};
    waitpid $f->{pid}, 0;
    my ($took, $code, $number) = split ' ', $line // '';
    subtest "flat ODBCConnect to a listener that never answers: $name" => sub {
        ok(defined $took, 'the child reported') or return;
        is($code, 0, 'connect fails (connection 0)');
        isnt($number, 0, 'with an error number');
        within($took, 20 + $GRACE + $SLACK, 'the fixed 20 s login time-out');
    };
}

close $silent;
done_testing;
