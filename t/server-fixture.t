# The server fixtures themselves: each back end starts, answers SELECT 1
# through its ODBC driver (by connection string and by data source name,
# with password authentication that really refuses a wrong password), and
# leaves neither a process nor a directory behind when stopped. Uses isql
# from unixODBC in a private ODBC configuration, not the module.
use strict;
use warnings;
use Test::More;
use File::Temp ();
use IPC::Open3 ();
use lib 't/lib';
use TavrelServer qw(start_backend odbcinst_entries backends required);

my ($isql) = grep { -x } map { "$_/isql" } split(/:/, $ENV{PATH} // ''), '/usr/bin';
unless ($isql) {
    die "isql not found; install with: apt-get install unixodbc\n" if grep { required($_) } backends();
    plan skip_all => 'isql not found; install with: apt-get install unixodbc';
}

# (exit code, output) of isql run in the ODBC configuration in $cfg.
sub isql {
    my ($cfg, $sql, @args) = @_;
    local $ENV{ODBCSYSINI} = $cfg;
    local $ENV{ODBCINSTINI} = 'odbcinst.ini';
    local $ENV{ODBCINI} = "$cfg/odbc.ini";
    my $pid = IPC::Open3::open3(my $in, my $out, undef, $isql, @args);
    print {$in} $sql;
    close $in;
    my $text = do { local $/; <$out> } // '';
    waitpid $pid, 0;
    return ($? >> 8, $text);
}

sub read_file {
    my ($path) = @_;
    open my $fh, '<', $path or return '';
    local $/;
    return <$fh> // '';
}

sub write_file {
    my ($path, $text) = @_;
    open my $fh, '>', $path or die "$path: $!";
    print {$fh} $text;
    close $fh or die "$path: $!";
}

for my $name (backends()) {
    subtest $name => sub {
        my $be = start_backend($name);
        plan skip_all => $TavrelServer::why unless $be;
        note "$name started in $be->{startup_seconds} s";

        for my $key (qw(name driver_name driver_path connstr dsn_attrs stop)) {
            ok(defined $be->{$key}, "has $key");
        }
        ok(-f $be->{driver_path}, 'driver_path is a file');
        like($be->{connstr}, qr/^Driver=\Q$be->{driver_name}\E;/, 'connstr names the registered driver');

        my $cfg = File::Temp::tempdir('tavrel-fixture-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        write_file("$cfg/odbcinst.ini", odbcinst_entries($name));
        my $attrs = $be->{dsn_attrs};
        write_file("$cfg/odbc.ini",
            "[FixtureDSN]\n" . join('', map { "$_=$attrs->{$_}\n" } sort keys %$attrs));

        my ($rc, $out) = isql($cfg, "SELECT 1\n", '-b', '-v', '-k', $be->{connstr});
        is($rc, 0, 'SELECT 1 by connection string') or diag $out;
        like($out, qr/^\|\s*1\s*\|/m, 'returns 1');

        ($rc, $out) = isql($cfg, "SELECT 1\n", '-b', '-v', 'FixtureDSN');
        is($rc, 0, 'SELECT 1 by data source name') or diag $out;
        like($out, qr/^\|\s*1\s*\|/m, 'returns 1');

        my ($pid, $dir) = @$be{qw(pid dir)};
        ok(-d $dir, 'its directory exists while it runs');
        if ($pid) {
            ok(kill(0, $pid), 'the server process runs');
            ok(-s $be->{log}, 'and has written its log');
            if ($> == 0) {
                my ($uid) = read_file("/proc/$pid/status") =~ /^Uid:\s+(\d+)/m;
                isnt($uid, 0, 'not as root');
            }
            (my $wrong = $be->{connstr}) =~ s/PWD=[^;]*/PWD=wrong$be->{password}/;
            ($rc, $out) = isql($cfg, "SELECT 1\n", '-b', '-v', '-k', $wrong);
            isnt($rc, 0, 'a wrong password is refused') or diag $out;
        }

        $be->{stop}->();
        ok(!-e $dir, 'stop removes its directory');
        ok(!kill(0, $pid), 'stop ends the server process') if $pid;
        ok(eval { $be->{stop}->(); 1 }, 'stopping again is harmless');
    };
}

# A server that will not start makes start_backend die with the server's
# own complaint, and leaves nothing behind.
my %bad = (
    postgres => [['-c', 'tavrel_no_such_setting=1'], qr/unrecognized configuration parameter/],
    mariadb  => [['--tavrel-no-such-option'], qr/unknown option/],
);
for my $name (sort keys %bad) {
    subtest "$name refusing to start" => sub {
        my ($args, $complaint) = @{ $bad{$name} };
        my $be = eval { start_backend($name, server_args => $args) };
        my $err = $@;
        plan skip_all => $TavrelServer::why if !$be && !$err;
        ok(!$be, 'start_backend dies');
        like($err, $complaint, "with the server's log in the message");
        my ($dir) = $err =~ m{server log (\S+)/server\.log};
        ok($dir, 'naming the log');
        ok($dir && !-e $dir, 'and its directory is gone') if $dir;
    };
}

done_testing;
