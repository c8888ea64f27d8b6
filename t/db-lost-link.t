# A connection whose server side goes away inside a transaction: the first
# call that meets the broken link dies with state 08S01 (the driver's own
# records kept behind it, whatever state it gave: psqlODBC a bare HY000,
# MariaDB HY001 for begin), the session is lost from then on, so commit
# dies and never reports the dropped rows as committed, and disconnect
# still works. The server side is ended for real: pg_terminate_backend or
# SIGKILL of the PostgreSQL backend, KILL of the MariaDB connection, both
# from another connection.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelServer qw(start_backend);
use Tavrel;
use Tavrel::DB;
use Time::HiRes ();

my %be;
for my $name (qw(postgres mariadb)) {
    my $b = start_backend($name);
    if ($b) { $be{$name} = $b } else { diag "no $name: $TavrelServer::why" }
}
plan skip_all => 'no server back end' unless %be;
TavrelTest::write_odbc_config(drivers => { map { $_->{driver_name} => $_->{odbcinst} } values %be });

my %sql = (
    postgres => { pid => 'SELECT pg_backend_pid()', kill => 'SELECT pg_terminate_backend(%d)' },
    mariadb  => { pid => 'SELECT CONNECTION_ID()', kill => 'KILL %d' },
);

sub dies_with_link_state {
    my ($code, $what) = @_;
    my $ok = eval { $code->(); 1 };
    my $e = $@;
    if ($ok) { fail("$what dies"); return undef }
    isa_ok($e, 'Tavrel::DB::Error', $what) or return undef;
    like($e->state, qr/^08/, "$what: a connection state") or diag "$e";
    return $e;
}

# The first call after the kill; begin may pass on a link not yet known to
# be dead (psqlODBC sends nothing for it), the statement after it may not.
my @firsts = (
    ['an insert', sub { $_[0]->do('INSERT INTO lost VALUES (2)') }],
    ['an insert with a parameter', sub { $_[0]->do('INSERT INTO lost VALUES (?)', 2) }],
    ['a query', sub { $_[0]->query('SELECT 1')->arrays }],
    ['commit', sub { $_[0]->commit }],
);

for my $name (sort keys %be) {
    my $b = $be{$name};
    my $monitor = Tavrel::DB->connect($b->{connstr});
    my $kill = sub {
        my ($db) = @_;
        my $pid = $db->query($sql{$name}{pid})->arrays->[0][0];
        $monitor->do(sprintf $sql{$name}{kill}, $pid);
        Time::HiRes::sleep(0.2);  # the server side has gone
    };
    my $rows = sub { $monitor->query('SELECT COUNT(*) FROM lost')->arrays->[0][0] };

    for my $first (@firsts) {
        my ($what, $call) = @$first;
        $monitor->do('DROP TABLE IF EXISTS lost');
        $monitor->do('CREATE TABLE lost (v INTEGER)');
        my $db = Tavrel::DB->connect($b->{connstr});
        $db->begin;
        $db->do('INSERT INTO lost VALUES (1)');
        $kill->($db);
        my $e = dies_with_link_state(sub { $call->($db) }, "$name: $what after the kill");
        if ($e && $e->state eq '08S01' && $e->native == 0) {
            # The module's state in front: the driver's record follows.
            cmp_ok(scalar @{ $e->records }, '>=', 2, "$name: $what: the driver's record is kept");
        }
        dies_with_link_state(sub { $db->commit }, "$name: $what, then commit");
        dies_with_link_state(sub { $db->query('SELECT 1') }, "$name: $what, then a query");
        ok(eval { $db->disconnect; 1 }, "$name: $what: disconnect works") or diag $@;
        my $after = eval { $db->query('SELECT 1'); 1 } ? undef : $@;
        is(ref $after && $after->state, '08003', "$name: $what: closed afterwards");
        is($rows->(), 0, "$name: $what: the transaction's row is gone, as reported");
    }

    # Killed before begin: begin may pass, the insert and commit may not.
    {
        $monitor->do('DELETE FROM lost');
        my $db = Tavrel::DB->connect($b->{connstr});
        $kill->($db);
        my $began = eval { $db->begin; 1 };
        like($@->state, qr/^08/, "$name: begin on a dead link dies with a connection state")
            unless $began;
        dies_with_link_state(sub { $db->do('INSERT INTO lost VALUES (3)') },
            "$name: killed before begin: the insert") if $began;
        dies_with_link_state(sub { $db->commit }, "$name: killed before begin: commit");
        $db->disconnect;
    }

    # A flat connection adopted by the object interface: the session is
    # lost the same way; the flat connection keeps its own error numbers.
    {
        $monitor->do('DELETE FROM lost');
        my ($id, $err, $text) = Tavrel::ODBCConnect($b->{connstr});
        ok($id, "$name: flat connect") or diag "$err $text";
        my $db = Tavrel::DB->adopt($id);
        $db->begin;
        $db->do('INSERT INTO lost VALUES (4)');
        $kill->($db);
        dies_with_link_state(sub { $db->do('INSERT INTO lost VALUES (5)') },
            "$name: adopted: the insert after the kill");
        dies_with_link_state(sub { $db->commit }, "$name: adopted: commit");
        $db->disconnect;
        my @r = Tavrel::ODBCExecute($id, 'SELECT 1');
        ok($r[0] != 0, "$name: the flat connection reports its failure with a number") or diag "@r";
        Tavrel::ODBCDisconnect($id);
        is($rows->(), 0, "$name: adopted: the row is gone");
    }
    $monitor->disconnect;
}

# SIGKILL of the PostgreSQL backend: the server restarts every session,
# the monitor's too, so this runs last.
SKIP: {
    my $b = $be{postgres} or skip 'no postgres', 1;
    my $db = Tavrel::DB->connect($b->{connstr});
    $db->do('DELETE FROM lost');
    $db->begin;
    $db->do('INSERT INTO lost VALUES (6)');
    my $pid = $db->query('SELECT pg_backend_pid()')->arrays->[0][0];
    kill 'KILL', $pid or die "kill $pid: $!";
    Time::HiRes::sleep(0.2);
    dies_with_link_state(sub { $db->do('INSERT INTO lost VALUES (?)', 7) },
        'postgres: the insert after SIGKILL of the backend');
    dies_with_link_state(sub { $db->commit }, 'postgres: after SIGKILL, commit');
    ok(eval { $db->disconnect; 1 }, 'postgres: after SIGKILL, disconnect works');
    # The server takes a moment to restart its sessions.
    my ($check, $until) = (undef, Time::HiRes::time() + 60);
    until ($check = eval { Tavrel::DB->connect($b->{connstr}) }) {
        last if Time::HiRes::time() > $until;
        Time::HiRes::sleep(0.2);
    }
    is($check && $check->query('SELECT COUNT(*) FROM lost')->arrays->[0][0], 0,
        'postgres: after SIGKILL, the row is gone');
}

$_->{stop}->() for values %be;
done_testing;
