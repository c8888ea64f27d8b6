# Perl code that runs inside a call of the object interface (a tied bound
# scalar's STORE, a tied value's FETCH, an overloaded "" on a value):
# it may use another connection, as nothing of that one is in use, and an
# object whose last reference it lets go of is released when the call
# ends: its connection closed and its open transaction rolled back, which
# PostgreSQL's own view of its sessions shows.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr write_odbc_config);
use TavrelServer qw(start_backend);
use Time::HiRes ();
use Tavrel;
use Tavrel::DB;

my %connstr = (sqlite => sqlite_connstr());
my $be = start_backend('postgres');
if ($be) {
    write_odbc_config(drivers => { $be->{driver_name} => $be->{odbcinst} });
    $connstr{postgres} = $be->{connstr};
} else {
    diag "no postgres: $TavrelServer::why";
}

# The SQLite driver is loaded first and both stay loaded for the whole
# test: loaded after psqlODBC, it leaves a block of the dynamic loader's
# (glibc's list of a library's dependencies) behind, which memcheck reports.
my @loaded = map { Tavrel::DB->connect($connstr{$_}) } grep { $connstr{$_} } qw(sqlite postgres);

# A scalar whose STORE or FETCH runs a callback.
package Hook {
    sub TIESCALAR { my ($class, %h) = @_; bless {%h}, $class }
    sub FETCH { my $s = shift; $s->{fetch} ? $s->{fetch}->() : $s->{value} }
    sub STORE { my ($s, $v) = @_; $s->{value} = $v; $s->{store}->($v) if $s->{store} }
}
# A value whose string form runs a callback.
package Shown {
    use overload '""' => sub { $_[0]{show}->() }, fallback => 1;
    sub new { my ($class, $show) = @_; bless { show => $show }, $class }
}
package main;

# --- Another connection used from inside a call ------------------------

for my $backend (sort keys %connstr) {
    my $db    = Tavrel::DB->connect($connstr{$backend});
    my $other = Tavrel::DB->connect($connstr{$backend});
    $db->do('DROP TABLE IF EXISTS cb_seen');
    $db->do('CREATE TABLE cb_seen (v INTEGER)');
    my @cases = (
        ['a tied bound scalar whose STORE writes through another connection', sub {
            tie my $x, 'Hook', store => sub { $other->do('INSERT INTO cb_seen VALUES (?)', $_[0]) };
            my $res = $db->query('SELECT 41 AS a UNION ALL SELECT 42 ORDER BY 1');
            $res->bind(\$x);
            my @got;
            push @got, $x while $res->fetch;
            return "@got";
        }, '41 42', [41, 42]],
        ['a value whose "" reads through another connection', sub {
            my $v = Shown->new(sub { $other->query('SELECT 43')->array->[0] });
            return $db->query('SELECT ? AS a', $v)->array->[0];
        }, '43', []],
        ['a tied value whose FETCH writes through another connection', sub {
            tie my $x, 'Hook', fetch => sub { $other->do('INSERT INTO cb_seen VALUES (44)'); 45 };
            return $db->query('SELECT ? AS a', $x)->array->[0];
        }, '45', [44]],
        ['a tied bound scalar whose STORE writes through a flat connection', sub {
            my ($flat) = Tavrel::ODBCConnect($connstr{$backend});
            tie my $x, 'Hook', store => sub {
                my @r = Tavrel::ODBCExecute($flat, "INSERT INTO cb_seen VALUES ($_[0])");
                die "@r\n" if $r[0];
            };
            my $res = $db->query('SELECT 47 AS a');
            $res->bind(\$x);
            $res->fetch;
            Tavrel::ODBCDisconnect($flat);
            return $x;
        }, '47', [47]],
        ['a tied bound scalar whose STORE uses the same connection, not in use then', sub {
            tie my $x, 'Hook', store => sub { $db->do('INSERT INTO cb_seen VALUES (?)', $_[0] + 5) };
            my $res = $db->query('SELECT 41 AS a');
            $res->bind(\$x);
            $res->fetch;
            return $x;
        }, '41', [46]],
    );
    for my $case (@cases) {
        my ($what, $run, $answer, $seen) = @$case;
        $db->do('DELETE FROM cb_seen');
        my $got = eval { $run->() };
        is($got, $answer, "$backend: $what") or diag "died: $@";
        is_deeply([map { $_->[0] } @{ $db->query('SELECT v FROM cb_seen ORDER BY v')->arrays }],
            $seen, "$backend: $what: its writes are there");
    }
    $db->do('DROP TABLE cb_seen');
}

# --- An object freed inside a call ---------------------------------------

SKIP: {
    skip "no postgres: $TavrelServer::why", 1 unless $be;
    my $db = Tavrel::DB->connect($connstr{postgres});
    $db->do('DROP TABLE IF EXISTS cb_kept');
    $db->do('CREATE TABLE cb_kept (v INTEGER)');

    # A connection in a transaction that wrote a row, and its server process.
    my $victim = sub {
        my $v = Tavrel::DB->connect($connstr{postgres});
        $v->begin;
        $v->do('INSERT INTO cb_kept VALUES (1)');
        return ($v, $v->query('SELECT pg_backend_pid()')->array->[0]);
    };
    my $alive = sub {
        $db->query('SELECT count(*) FROM pg_stat_activity WHERE pid = ?', $_[0])->array->[0];
    };
    # Each takes the only reference to the victim and lets go of it from
    # inside a call.
    my @cases = (
        ['the bound scalar holding it is overwritten by fetch', sub {
            my $x = pop @{ $_[0] };
            my $res = $db->query('SELECT 1 AS a');
            $res->bind(\$x);
            $res->fetch;
        }],
        ['a tied bound scalar\'s STORE lets it go', sub {
            my $keep = pop @{ $_[0] };
            tie my $x, 'Hook', store => sub { undef $keep };
            my $res = $db->query('SELECT 1 AS a');
            $res->bind(\$x);
            $res->fetch;
        }],
        ['a value\'s "" lets it go', sub {
            my $keep = pop @{ $_[0] };
            $db->query('SELECT ? AS a', Shown->new(sub { undef $keep; 2 }))->array;
        }],
        ['a tied value\'s FETCH lets it go', sub {
            my $keep = pop @{ $_[0] };
            tie my $x, 'Hook', fetch => sub { undef $keep; 3 };
            $db->do('SELECT ?', $x);
        }],
    );
    for my $case (@cases) {
        my ($what, $run) = @$case;
        my ($v, $pid) = $victim->();
        is($alive->($pid), 1, "$what: the victim's server process is there before");
        # The case gets the only reference.
        my $box = [$v];
        undef $v;
        eval { $run->($box); 1 } or diag "died: $@";
        # The server process ends a moment after the client has gone.
        my $deadline = Time::HiRes::time() + 15;
        Time::HiRes::sleep(0.05) while $alive->($pid) && Time::HiRes::time() < $deadline;
        is($alive->($pid), 0, "$what: the connection is closed when the call ends");
        is($db->query('SELECT count(*) FROM cb_kept')->array->[0], 0,
            "$what: its open transaction was rolled back");
    }
    # Victims left open would hold their locks on the table for ever.
    $db->do("SET lock_timeout = '5s'");
    eval { $db->do('DROP TABLE cb_kept') };
    $db->disconnect;
}

$_->disconnect for @loaded;
$be->{stop}->() if $be;
done_testing;
