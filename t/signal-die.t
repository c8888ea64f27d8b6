# A die from a signal handler that runs Perl code at once (an "unsafe"
# handler set with POSIX::sigaction) while a statement is at work: no lock
# of the module stays held and no count of running calls stays raised. The
# handler runs once the driver has returned; the connection then works on
# its next call, or, where the call was left half way, answers a clear
# error and can still be disconnected; every other connection and every
# new connect work as before. On every back end, in both interfaces.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr);
use TavrelServer qw(start_backend);
use TavrelFault qw(labelled_run);

my $again     = 'Tavrel was called again from inside one of its own operations';
my $abandoned = qr/left by a die while it worked.*disconnect it/;

my %connstr = (sqlite => 'sqlite');    # the child's own database file
my @servers;
for my $name (qw(postgres mariadb)) {
    if (my $be = start_backend($name)) {
        $connstr{$name} = $be->{connstr} =~ s/Driver=\Q$be->{driver_name}\E;/Driver=$be->{driver_path};/r;
        push @servers, $be;
    } else {
        diag "no $name: $TavrelServer::why";
    }
}
END { $_->{stop}->() for @servers }

# What every child shares: the dying handler, and the slow statement, which
# takes about three seconds however fast the machine is (the servers sleep;
# on SQLite a second process holds the write lock that long and the
# statement waits for it in the driver's busy handler).
my $common = <<'PERL';
use Tavrel::DB;
use POSIX ();
use Time::HiRes ();
$| = 1;
my ($backend, $connstr) = @ARGV;
$connstr = TavrelTest::sqlite_connstr() if $backend eq 'sqlite';
my $slow = { sqlite => 'INSERT INTO sd VALUES (2)', postgres => 'SELECT pg_sleep(3)',
    mariadb => 'SELECT SLEEP(3)' }->{$backend};
my @inner;
our $call_in = sub {};
my $act = POSIX::SigAction->new(sub { $call_in->(); die "timeout\n" });
$act->safe(0);
POSIX::sigaction(POSIX::SIGALRM(), $act) or die "sigaction: $!";
sub prepare_slow {
    return if $backend ne 'sqlite';
    my $setup = Tavrel::DB->connect($connstr);
    $setup->do('CREATE TABLE sd (a INTEGER)');
    $setup->disconnect;
    my $flag = "$ENV{TMPDIR}/held";
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        my $h = Tavrel::DB->connect($connstr);
        $h->begin;
        $h->do('INSERT INTO sd VALUES (1)');
        open my $fh, '>', $flag or POSIX::_exit(1);
        close $fh;
        sleep 3;
        $h->rollback;
        $h->disconnect;
        POSIX::_exit(0);
    }
    for (1 .. 3000) { last if -e $flag; Time::HiRes::sleep(0.01) }
    -e $flag or die "the lock holder did not start\n";
}
sub later_connects {
    my @c = Tavrel::ODBCConnect($connstr);
    show(flat_connect => $c[0] > 0 ? 'ok' : "@c");
    Tavrel::ODBCDisconnect($c[0]) if $c[0] > 0;
    show(db_connect => eval { Tavrel::DB->connect($connstr)->query('SELECT 8')->array->[0] }
        // "error: $@");
}
PERL

my %child = (
    db => $common . <<'PERL',
my $db = Tavrel::DB->connect($connstr);
prepare_slow();
my $t0 = Time::HiRes::time();
alarm 1;
my $ok = eval { $db->do($slow); 1 };
alarm 0;
show(died => $ok ? 'no' : $@ =~ s/\n//r);
show(after_statement => Time::HiRes::time() - $t0 >= 2 ? 1 : 0);
show(next => eval { $db->query('SELECT 7')->array->[0] } // "error: $@");
later_connects();
show(disconnect => eval { $db->disconnect; 1 } // "error: $@");
PERL
    flat => $common . <<'PERL',
my ($c) = Tavrel::ODBCConnect($connstr);
my ($c2) = Tavrel::ODBCConnect($connstr);
prepare_slow();
# The handler's own call comes while the statement's connection is in use.
$call_in = sub { push @inner, join ' ', Tavrel::ODBCGetError($c2) };
my $t0 = Time::HiRes::time();
alarm 1;
my $ok = eval { Tavrel::ODBCExecute($c, $slow); 1 };
alarm 0;
$call_in = sub {};
show(died => $ok ? 'no' : $@ =~ s/\n//r);
show(after_statement => Time::HiRes::time() - $t0 >= 2 ? 1 : 0);
show(inner => @inner);
show(next => Tavrel::ODBCExecute($c, 'SELECT 7'));
show(other => Tavrel::ODBCExecute($c2, 'SELECT 7 AS n'), Tavrel::ODBCFetch($c2));
later_connects();
Tavrel::ODBCDisconnect($c);
show(open => Tavrel::ODBCGetConnections());
show(c2 => $c2);
PERL
);

for my $backend (sort keys %connstr) {
    for my $face (qw(db flat)) {
        my $name = "$backend, $face interface";
        my ($r, $lines) = labelled_run(timeout => 60, args => [$backend, $connstr{$backend}],
            code => $child{$face});
        ok(!$r->{timed_out}, "$name: nothing waits for ever after the die")
            or diag "stderr: $r->{err}";
        is($r->{status}, 0, "$name: the child exits cleanly") or diag $r->{err};
        is_deeply($lines->{died}, ['timeout'], "$name: the handler's die ends the call");
        is_deeply($lines->{after_statement}, [1], "$name: it comes once the driver has returned");
        if ($face eq 'db') {
            is_deeply($lines->{next}, [7], "$name: the connection works on its next call");
            is_deeply($lines->{disconnect}, [1], "$name: and disconnects");
        } else {
            is_deeply($lines->{inner}, ["911 $again"],
                "$name: the handler's own call was refused at once");
            is($lines->{next}[0], 911, "$name: the connection left half way answers an error");
            like($lines->{next}[1] // '', $abandoned, "$name: which says so and what to do");
            is_deeply($lines->{other}, [0, 'n', 0, 7], "$name: another connection works");
            is_deeply($lines->{open}, $lines->{c2}, "$name: the one left half way disconnects");
        }
        is_deeply($lines->{flat_connect}, ['ok'], "$name: ODBCConnect works afterwards");
        is_deeply($lines->{db_connect}, [8], "$name: Tavrel::DB->connect works afterwards");
    }
}

done_testing;
