# Connects do not wait for each other: while one thread connects to a
# server that accepts the connection and never answers (a listener of the
# test's own, through the PostgreSQL and the MariaDB driver, login time-out
# 5 s), an SQLite connect in another thread finishes at once, with either
# interface. Only the first connect through each driver runs alone (it
# loads the driver): each driver has connected once before.
use strict;
use warnings;
use Config;
use Test::More;
BEGIN { plan skip_all => 'this perl has no ithreads' unless $Config{useithreads} }
use threads;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr write_odbc_config);
use TavrelServer qw(start_backend);
use IO::Socket::INET ();
use POSIX ();
use Time::HiRes ();

my %be;
for my $name (qw(postgres mariadb)) {
    my $b = start_backend($name);
    if ($b) { $be{$name} = $b } else { diag "no $name: $TavrelServer::why" }
}
plan skip_all => 'no server back end' unless %be;
write_odbc_config(drivers => { map { $_->{driver_name} => $_->{odbcinst} } values %be });
require Tavrel;
require Tavrel::DB;

# Generous for a loaded machine: the connect waited 4.8 s (PostgreSQL) and
# for ever (MariaDB) behind the silent one when every connect ran alone.
my $bound = 1.0;

my %silent = (
    postgres => 'Driver=%s;Server=127.0.0.1;Port=%d;Database=x;UID=x;PWD=nopass;SSLmode=disable;',
    mariadb  => 'Driver=%s;Server=127.0.0.1;Port=%d;Database=x;UID=x;PWD=nopass;',
);
my %connect = (
    db   => sub { Tavrel::DB->connect($_[0], login_timeout => 5)->disconnect },
    flat => sub {
        my ($id, $err, $text) = Tavrel::ODBCConnect($_[0]);
        die "$err $text\n" unless $id;
        Tavrel::ODBCDisconnect($id);
    },
);

# In a child, so that a silent connect that never ends cannot hold the
# test: the seconds the SQLite connect took, or undef.
sub sqlite_beside_silent {
    my ($name, $how) = @_;
    pipe my $r, my $w or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        close $r;
        my $took = eval {
            # Each driver has connected once: its first connect runs alone.
            $connect{$how}->($be{$name}{connstr});
            $connect{$how}->(sqlite_connstr());
            my $listener = IO::Socket::INET->new(Listen => 4, LocalAddr => '127.0.0.1',
                LocalPort => 0, Proto => 'tcp') or die "listen: $!\n";
            my $connstr = sprintf $silent{$name}, $be{$name}{driver_name}, $listener->sockport;
            threads->create(sub { eval { $connect{$how}->($connstr) }; 0 })->detach;
            my $peer = $listener->accept or die "accept: $!\n";  # the driver is waiting
            Time::HiRes::sleep(0.2);
            my $t0 = Time::HiRes::time();
            $connect{$how}->(sqlite_connstr());
            Time::HiRes::time() - $t0;
        };
        print {$w} defined $took ? "$took\n" : "error $@";
        close $w;
        POSIX::_exit(0);  # the silent connect's thread may still be waiting
    }
    close $w;
    my $line;
    eval {
        local $SIG{ALRM} = sub { die "timeout\n" };
        alarm 30;
        $line = <$r>;
        alarm 0;
    };
    kill 'KILL', $pid;
    waitpid $pid, 0;
    diag "$name, $how: $line" if defined $line && $line =~ /^error/;
    return defined $line && $line =~ /^([\d.e-]+)$/ ? $1 : undef;
}

for my $name (sort keys %be) {
    for my $how (qw(db flat)) {
        my $took = sqlite_beside_silent($name, $how);
        ok(defined $took && $took < $bound,
            "$name silent server, $how interface: an SQLite connect beside it takes under $bound s")
            or diag defined $took ? sprintf('took %.3f s', $took) : 'did not finish within 30 s';
        note sprintf '%s, %s: %.4f s', $name, $how, $took if defined $took;
    }
}

$_->{stop}->() for values %be;
done_testing;
