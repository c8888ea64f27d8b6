# The module's release and build information, and its usage answer that
# leaves every error state alone.
use strict;
use warnings;
use Test::More;
use B ();
use lib 't/lib';
use TavrelTest qw(DSN);
use Tavrel;

my @info = Tavrel::Info();
is(scalar @info, 7, 'Info gives seven elements');
my ($name, $version, $date, $author, $build_date, $build_time, $credits) = @info;

my @checks = (
    ['display name', $name, qr/\A[^\n]+\z/],
    ['version', $version, qr/\Av960528\z/],
    ['release date', $date, qr/\AMay 28 1996\z/],
    ['author', $author, qr/\A[^\n]+\z/],
    ['build date', $build_date, qr/\A(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d \d{4}\z/],
    ['build time', $build_time, qr/\A\d\d:\d\d:\d\d\z/],
    ['credits', $credits, qr/\A[^\n]+\n[^\n]+\z/],
);
for my $check (@checks) {
    my ($what, $value, $shape) = @$check;
    like($value, $shape, "the $what has its form");
    unlike($value, qr/\0/, "the $what holds no NUL");
}
is(($credits =~ tr/\n//), 1, 'the credits hold exactly one line break');
unlike($credits, qr/\n\z/, 'and do not end in one');

# The build date and time name a real moment.
my ($day, $year) = $build_date =~ /^\w{3} ([ \d]\d) (\d{4})$/;
ok($day >= 1 && $day <= 31 && $year >= 2000, 'the build date is a plausible date');
my ($h, $m, $s) = split /:/, $build_time;
ok($h < 24 && $m < 60 && $s < 61, 'the build time is a plausible time');

is_deeply([Tavrel::Info()], \@info, 'a second call gives the same elements');

# Error states to watch: connection 0 holds the unknown-number error, an open
# connection holds an error of its own.
my ($conn) = Tavrel::ODBCConnect(DSN);
ok($conn, 'a connection to the test database');
Tavrel::ODBCGetDSN(4711);
my @bad_type = Tavrel::ODBCSetStmtCloseType($conn, 7);
is_deeply(\@bad_type, [911, 'Not a valid Stmt Close Type'], 'the connection holds an error');
my @root_before = Tavrel::ODBCGetError(0);
my @conn_before = Tavrel::ODBCGetError($conn);
is_deeply(\@root_before, [911, 'No such ODBC connection.'], 'connection 0 holds an error');

my $usage = "usage: (\$ExtName, \$Version, \$Date, \$Author, \$CompileDate, \$Credits) = Info()\n";
for my $args ([0], [$conn], ['x', 'y'], [undef]) {
    my $count = @$args;
    my @got = Tavrel::Info(@$args);
    is_deeply(\@got, [999, $usage], "Info with $count argument(s) gives its usage text");
    is_deeply([Tavrel::ODBCGetError(0)], \@root_before, "connection 0's error is unchanged ($count)");
    is_deeply([Tavrel::ODBCGetError($conn)], \@conn_before, "the connection's error is unchanged ($count)");
}
my @got = Tavrel::Info(1);
ok(B::svref_2object(\$got[0])->FLAGS & B::SVf_NOK, 'the error number is a floating-point scalar');

# With no pending errors, the usage answer leaves them cleared too.
Tavrel::ODBCCleanError(0);
Tavrel::ODBCCleanError($conn);
Tavrel::Info(1);
is_deeply([Tavrel::ODBCGetError(0)], [0, ''], 'a usage answer records nothing on connection 0');
is_deeply([Tavrel::ODBCGetError($conn)], [0, ''], 'nor on the connection');

Tavrel::ODBCDisconnect($conn);
done_testing;
