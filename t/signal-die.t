# A die from a signal handler that runs Perl code at once (an "unsafe"
# handler set with POSIX::sigaction) while a statement is at work: the
# handler runs once the driver has returned (the flat ODBCExecute right
# after its statement, where what the handler calls is refused, else at the
# call's end), its die ends the call, and the connection, every other one
# and every new connect work as before. A signal that is never held back
# (SIGSEGV's class, sent here by another process) dies in the middle of the
# driver's wait: no lock of the module stays held and no count of running
# calls stays raised; that connection answers a clear error and can still
# be disconnected. On every back end, in both interfaces.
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
my $signal = $ARGV[2] // 'ALRM';
my @inner;
our $call_in = sub {};
my $act = POSIX::SigAction->new(sub { $call_in->(); die "timeout\n" });
$act->safe(0);
my $number = $signal eq 'ALRM' ? POSIX::SIGALRM() : POSIX::SIGSEGV();
POSIX::sigaction($number, $act) or die "sigaction: $!";
# In a second: alarm, or a signal of the class never held back, sent by
# another process.
sub signal_soon {
    return alarm 1 if $signal eq 'ALRM';
    my $parent = $$;
    my $pid = fork // die "fork: $!";
    if ($pid == 0) { sleep 1; kill $signal, $parent; exit 0 }
}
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
        open my $fh, '>', $flag or exit 1;
        close $fh;
        sleep 3;
        $h->rollback;
        $h->disconnect;
        exit 0;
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
signal_soon();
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
signal_soon();
my $ok = eval { Tavrel::ODBCExecute($c, $slow); 1 };
alarm 0;
$call_in = sub {};
show(died => $ok ? 'no' : $@ =~ s/\n//r);
show(after_statement => Time::HiRes::time() - $t0 >= 2 ? 1 : 0);
show(inner => @inner);
show(next => Tavrel::ODBCExecute($c, 'SELECT 7 AS n'), Tavrel::ODBCFetch($c));
show(other => Tavrel::ODBCExecute($c2, 'SELECT 7 AS n'), Tavrel::ODBCFetch($c2));
later_connects();
Tavrel::ODBCDisconnect($c);
show(open => Tavrel::ODBCGetConnections());
show(c2 => $c2);
PERL
);

# The signal, and where the die comes: after the statement, or in it.
# Under valgrind the memory a die in the middle of a driver loses by design
# would be reported as lost: those cases run in the other checks only.
my $valgrind = ($ENV{LD_PRELOAD} // '') =~ /vgpreload/;
my @signals = (['ALRM', 'held back', [sort keys %connstr]],
    ['SEGV', 'never held back', [$valgrind ? () : grep { $_ ne 'sqlite' } sort keys %connstr]]);
for my $s (@signals) {
    my ($signal, $kind, $backends) = @$s;
    my $held = $signal eq 'ALRM';
    for my $backend (@$backends) {
        for my $face (qw(db flat)) {
            my $name = "$backend, $face interface, $kind";
            # A die in the middle of the driver skips the interrupted call's C++
            # and driver frames, whose memory is then lost by design: under
            # the sanitizer run, those children are not checked for leaks.
            my %env = $held ? ()
                : (LSAN_OPTIONS => join ':', grep { length } $ENV{LSAN_OPTIONS} // '', 'detect_leaks=0');
            my ($r, $lines) = labelled_run(timeout => 60, env => \%env,
                args => [$backend, $connstr{$backend}, $signal], code => $child{$face});
            ok(!$r->{timed_out}, "$name: nothing waits for ever after the die")
                or diag "stderr: $r->{err}";
            is($r->{status}, 0, "$name: the child exits cleanly") or diag $r->{err};
            is_deeply($lines->{died}, ['timeout'], "$name: the handler's die ends the call");
            is_deeply($lines->{after_statement}, [$held ? 1 : 0],
                $held ? "$name: it comes once the driver has returned"
                      : "$name: it comes in the middle of the statement");
            if ($face eq 'flat' && $held) {
                is_deeply($lines->{inner}, ["911 $again"],
                    "$name: the handler's own call, right after the statement, was refused");
            }
            my $next = $lines->{next} || [];
            if ($held) {
                is_deeply($next, $face eq 'db' ? [7] : [0, 'n', 0, 7],
                    "$name: the connection works on its next call");
            } elsif ($face eq 'db') {
                like($next->[0] // '', $abandoned, "$name: the connection left half way says so");
            } else {
                is($next->[0], 911, "$name: the connection left half way answers an error");
                like($next->[1] // '', $abandoned, "$name: which says so and what to do");
            }
            if ($face eq 'db') {
                is_deeply($lines->{disconnect}, [1], "$name: it disconnects");
            } else {
                is_deeply($lines->{other}, [0, 'n', 0, 7], "$name: another connection works");
                is_deeply($lines->{open}, $lines->{c2}, "$name: it disconnects");
            }
            is_deeply($lines->{flat_connect}, ['ok'], "$name: ODBCConnect works afterwards");
            is_deeply($lines->{db_connect}, [8], "$name: Tavrel::DB->connect works afterwards");
        }
    }
}

done_testing;
