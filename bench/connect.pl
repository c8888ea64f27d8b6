#!/usr/bin/perl
# Connect benchmark: how many connects (connect, then disconnect) a process
# makes per second with 1, 4 and 16 Perl threads each connecting in a loop,
# on each back end t/lib/TavrelServer.pm can start; and how long an SQLite
# connect in one thread waits while another thread connects to a silent
# server (a socket that accepts and never answers, PostgreSQL's and
# MariaDB's drivers with a login time-out of 5 s).
#
#   perl bench/connect.pl [--seconds N] [--threads 1,4,16] [--backend NAME ...]
#                         [--flat] [--no-silent]
#
# --flat connects with Tavrel::ODBCConnect instead of Tavrel::DB->connect.
# Prints one line per back end and thread count: connects per second summed
# over the threads, and the ratio to one thread.
use strict;
use warnings;
use Config;
use FindBin ();
use lib "$FindBin::Bin/../t/lib";
use blib "$FindBin::Bin/..";
BEGIN { die "this perl has no ithreads\n" unless $Config{useithreads} }
use threads;
use threads::shared;
use Getopt::Long ();
use IO::Socket::INET ();
use POSIX ();
use Time::HiRes ();
use TavrelTest qw(write_odbc_config sqlite_connstr);
use TavrelServer qw(start_backend);

my $seconds = 3;
my $threadList = '1,4,16';
my @names;
my ($flat, $noSilent);
Getopt::Long::GetOptions('seconds=f' => \$seconds, 'threads=s' => \$threadList,
    'backend=s' => \@names, 'flat' => \$flat, 'no-silent' => \$noSilent)
    or die "usage: connect.pl [--seconds N] [--threads 1,4,16] [--backend NAME ...] [--flat]\n";
@names = qw(sqlite postgres mariadb) unless @names;
my @counts = split /,/, $threadList;

my %be;
for my $name (@names) {
    my $b = start_backend($name, server_args => $name eq 'postgres'
        ? ['-c', 'max_connections=100'] : $name eq 'mariadb' ? ['--max-connections=100'] : [])
        or do { warn "no $name: $TavrelServer::why\n"; next };
    $be{$name} = $b;
}
write_odbc_config(drivers => { map { $_->{driver_name} => $_->{odbcinst} } values %be });
require Tavrel;
require Tavrel::DB;

sub connect_once {
    my ($connstr, %opt) = @_;
    if ($flat) {
        my ($id, $err, $text) = Tavrel::ODBCConnect($connstr);
        die "connect: $err $text\n" unless $id;
        Tavrel::ODBCDisconnect($id);
        return;
    }
    my $db = Tavrel::DB->connect($connstr, %opt);
    $db->disconnect;
}

printf "%-9s %7s %12s %8s\n", 'back end', 'threads', 'connects/s', 'x one';
for my $name (@names) {
    my $b = $be{$name} or next;
    connect_once($b->{connstr}) for 1 .. 3;  # the driver loaded, caches warm
    my $one;
    for my $n (@counts) {
        my $go : shared = 0;
        my @t = map {
            threads->create(sub {
                { lock $go; cond_wait $go until $go }
                my $end = Time::HiRes::time() + $seconds;
                my $done = 0;
                while (Time::HiRes::time() < $end) { connect_once($b->{connstr}); ++$done }
                return $done;
            })
        } 1 .. $n;
        Time::HiRes::sleep(0.2);
        my $t0 = Time::HiRes::time();
        { lock $go; $go = 1; cond_broadcast $go }
        my $total = 0;
        $total += $_->join for @t;
        my $rate = $total / (Time::HiRes::time() - $t0);
        $one //= $rate;
        printf "%-9s %7d %12.0f %8.2f\n", $name, $n, $rate, $rate / $one;
    }
}

if (!$noSilent) {
    # Each in a child process of its own, killed after a bound: a connect
    # that hangs (the MariaDB driver may wait for ever on a silent server)
    # cannot hold the benchmark.
    my %silent = (
        postgres => "Driver=TavrelPG;Server=127.0.0.1;Port=%d;Database=x;UID=x;PWD=nopass;SSLmode=disable;",
        mariadb => "Driver=TavrelMariaDB;Server=127.0.0.1;Port=%d;Database=x;UID=x;PWD=nopass;",
    );
    my $bound = 20;
    for my $name (grep { $be{$_} } qw(postgres mariadb)) {
        pipe my $r, my $w or die "pipe: $!";
        my $pid = fork // die "fork: $!";
        if ($pid == 0) {
            close $r;
            $w->autoflush(1);
            my $took = eval { silent_wait($silent{$name}) };
            print STDERR "silent $name: $@" unless defined $took;
            print {$w} $took // "", "\n";
            POSIX::_exit(0);  # the silent connect's thread may still hang
        }
        close $w;
        my $line;
        eval {
            local $SIG{ALRM} = sub { die "bound\n" };
            alarm $bound;
            $line = <$r>;
            alarm 0;
        };
        kill 'KILL', $pid;
        waitpid $pid, 0;
        printf "silent %-8s server, login time-out 5 s: the SQLite connect beside it took %s\n",
            $name, defined $line && $line =~ /\d/ ? sprintf('%.4f s', $line) : "more than $bound s";
    }
}
$_->{stop}->() for values %be;

# A thread connects to a listener that accepts and never answers; once it
# is under way, the time an SQLite connect takes in this thread.
sub silent_wait {
    my ($template) = @_;
    my $listener = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0,
        Proto => 'tcp', ReuseAddr => 1) or die "listen: $!\n";
    my $connstr = sprintf $template, $listener->sockport;
    my $t = threads->create(sub {
        my $s0 = Time::HiRes::time();
        eval { connect_once($connstr, login_timeout => 5) };
        printf STDERR "silent connect ended after %.1f s: %s", Time::HiRes::time() - $s0, $@ if $ENV{VERBOSE};
        0;
    });
    $t->detach;
    my $peer = $listener->accept;  # the driver has connected its socket
    Time::HiRes::sleep(0.2);
    my $t0 = Time::HiRes::time();
    connect_once(sqlite_connstr());
    return Time::HiRes::time() - $t0;
}
