# What one execution of a prepared statement asks of the driver: a point
# query run again and again makes the calls C makes (execute, fetch, close)
# and the one check that its result still has the shape it had, nothing
# more: no parameter bound again while its kind and size stay, no column
# described or bound again, no row attribute set again; the same through
# $db->query, whose statement cache keeps the prepared text. The calls are
# counted at the ODBC boundary by the interposer, on each back end.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelFault qw(fault_run handle_balance);

my @backends = (
    { name => 'sqlite', connstr => TavrelTest::DSN },
    map { { name => $_->{name}, connstr => $_->{connstr}, driver => [$_->{driver_name}, $_->{odbcinst}] } }
        TavrelTest::start_backends(qw(postgres mariadb)),
);

my $child = <<'CHILD';
use Tavrel::DB;
my ($connstr, $section, $driver, $how, $transaction, $cache) = @ARGV;
TavrelTest::write_odbc_config(drivers => { $section => $driver }) if length $section;
sub mark {
    open my $fh, '>>', $ENV{TAVREL_FAULT_LOG} or die;
    syswrite $fh, "# $_[0]\n";
    close $fh;
}
my $db = Tavrel::DB->connect($connstr, statement_cache => $cache);
eval { $db->do('DROP TABLE pq') };
$db->do('CREATE TABLE pq (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR(20), c DOUBLE PRECISION)');
$db->do('INSERT INTO pq VALUES (?, ?, ?, ?)', $_, $_ * 10, "text $_", $_ / 4) for 1 .. 3;
my $sql = 'SELECT a, b, c FROM pq WHERE id = ?';
my $st = $db->prepare($sql);
my $by_b = $db->prepare('SELECT a FROM pq WHERE b = ?');
my %run = (
    prepared => sub { $st->execute($_[0])->array },
    query    => sub { $db->query($sql, $_[0])->array },
    # texts of one length, then of lengths that change (bound again)
    same_length => sub { $by_b->execute("text $_[0]")->array },
    new_length  => do { my $n = 0; sub { $by_b->execute('text ' . ' ' x ++$n)->array } },
    # three texts in turn
    rotate => do {
        my $n = 0;
        sub { $db->query($sql . ' AND ' . (++$n % 3) . ' = ' . ($n % 3), $_[0])->array };
    },
);
my $run = $run{$how} or die "no $how";
$db->begin if $transaction;
my @got;
push @got, $run->($_ % 3 + 1) for 0 .. 5;
mark('loop');
push @got, $run->($_ % 3 + 1) for 1 .. 10;
mark('end');
$db->commit if $transaction;
print join(',', map { $_ ? $_->[0] : 'none' } @got), "\n";
CHILD

# What C makes for each execution (SQLExecute, SQLFetch, SQLFreeStmt), and
# the count of the result's columns that tells its description still holds.
my %point = (SQLExecute => 1, SQLFetch => 1, SQLFreeStmt => 1, SQLNumResultCols => 1);
my $rows = join ",", map { 10 * ($_ % 3 + 1) } 0 .. 5, 1 .. 10;
# $db->query with no statement kept (statement_cache => 0) prepares its
# text each time; a cache smaller than the texts in turn too.
my $prepares = sub { $_[0]{SQLPrepare} };
my @cases = (
    ['prepared', 0, 32, \%point, $rows],
    ['prepared', 1, 32, \%point, $rows],
    ['same_length', 0, 32, \%point, $rows],
    ['new_length', 0, 32, { %point, SQLBindParameter => 1 }, join ',', ('none') x 16],
    ['query', 0, 32, \%point, $rows],
    ['query', 1, 32, \%point, $rows],
    ['query', 0, 0, [$prepares, 1], $rows],
    ['rotate', 0, 3, \%point, $rows],
    ['rotate', 0, 2, [$prepares, 1], $rows],
);

for my $be (@backends) {
    for my $case (@cases) {
        my ($how, $transaction, $cache, $want, $values) = @$case;
        my $what = "$be->{name}, $how" . ($transaction ? ' in a transaction' : '')
            . ", statement_cache => $cache";
        my $r = fault_run(code => $child,
            args => [$be->{connstr}, @{ $be->{driver} || ['', ''] }, $how, $transaction, $cache]);
        is($r->{status}, 0, "$what: the child runs") or diag $r->{err};
        is($r->{out}, "$values\n", "$what: the rows read");
        my ($in, %calls) = (0);
        for (@{ $r->{log} }) {
            if (/^# (\w+)/) { $in = $1 eq 'loop'; next }
            $calls{ (split ' ')[0] }++ if $in;
        }
        $calls{$_} /= 10 for keys %calls;
        # The environment is the process's, kept until it ends.
        is_deeply([grep { !/^env / } handle_balance($r->{log})], [], "$what: every handle released");
        my $calls = join ' ', map { "$_=$calls{$_}" } sort keys %calls;
        if (ref $want eq 'ARRAY') {
            my ($measure, $n) = @$want;
            is($measure->(\%calls), $n, "$what: $n preparation per execution") or diag $calls;
        } else {
            is_deeply(\%calls, $want, "$what: the calls of one execution") or diag $calls;
        }
    }
}
done_testing;
