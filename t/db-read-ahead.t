# Through psqlODBC's cursor each block of rows waits on the server; a
# result read row by row has its next blocks fetched in a thread of its own
# meanwhile. What the script sees must not change: every row in order in
# every shape, other calls on the connection between rows, a result left
# part way, a fork while the thread fetches (the child uses ODBC at once),
# the connection ended by the server, a disconnect.
use strict;
use warnings;
use Test::More;
use POSIX ();
use Time::HiRes ();
use lib 't/lib';
use TavrelTest;

my $be;
BEGIN { $be = TavrelTest::need_backend('postgres') }
use Tavrel::DB;

use constant ROWS => 30_000;    # several of the driver's 4,096-row fetches

my $db = Tavrel::DB->connect($be->{connstr});
$db->do('CREATE TABLE tav_ahead (id INTEGER, name VARCHAR(30), amount DOUBLE PRECISION)');
$db->do('INSERT INTO tav_ahead SELECT x, \'name \' || x, x * 0.5 FROM generate_series(1, '
    . ROWS . ') x');
my $SQL = 'SELECT id, name, amount FROM tav_ahead ORDER BY id';

# Rows read in order, each as made: the count, or the first row that is not.
sub check_rows {
    my ($rows) = @_;
    for my $i (0 .. $#$rows) {
        my ($id, $name, $amount) = @{ $rows->[$i] };
        my $want = $i + 1;
        return "row $want: (@{[ map { $_ // 'undef' } $id, $name, $amount ]})"
            unless $id == $want && $name eq "name $want" && $amount == $want * 0.5;
    }
    return scalar @$rows;
}

# The CPUs this process may run on: the thread runs only beside the
# script's, never taking turns with it on one CPU.
sub cpus_allowed {
    open my $status, '<', '/proc/self/status' or return ();
    my ($list) = map { /^Cpus_allowed_list:\s*(\S+)/ ? $1 : () } <$status>;
    return map { /^(\d+)-(\d+)$/ ? ($1 .. $2) : /^(\d+)$/ ? $1 : () } split /,/, $list // '';
}
my @CPUS = cpus_allowed();
my $AHEAD = @CPUS >= 2;
SKIP: {
    skip 'this process may run on one CPU only', 1 unless $AHEAD;
    like($db->query($SQL)->strategy, qr/fetched ahead in a thread/, 'a cursor read fetches ahead');
}
SKIP: {
    my ($taskset) = grep { -x } map {"$_/taskset"} split /:/, $ENV{PATH};
    skip 'no taskset to run a child on one CPU', 1 unless $taskset && @CPUS;
    my $child = `$taskset -c $CPUS[0] $^X -Mblib -MTavrel::DB -e 'print Tavrel::DB->connect(\$ARGV[0])->query(\$ARGV[1])->strategy' '$be->{connstr}' '$SQL'`;
    like($child, qr/^blocks of .* bound$/, 'on one CPU: read in blocks, nothing fetched ahead') or diag($child);
}
my $timed = Tavrel::DB->connect($be->{connstr}, query_timeout => 30);
unlike($timed->query($SQL)->strategy, qr/ahead/, 'not with a time-out, which bounds each fetch');
my $whole = Tavrel::DB->connect("$be->{connstr}UseDeclareFetch=0;");
unlike($whole->query($SQL)->strategy, qr/ahead/, 'nor when the driver holds the whole result');

# Every shape of reading, each over the whole result.
my @SHAPES = (
    ['array loop', sub { my ($r) = @_; my @rows; while (my $row = $r->array) { push @rows, [@$row] } \@rows }],
    ['hash loop', sub {
        my ($r) = @_;
        my @rows;
        while (my $h = $r->hash) { push @rows, [@$h{qw(id name amount)}] }
        \@rows;
    }],
    ['bind and fetch', sub {
        my ($r) = @_;
        my @rows;
        $r->bind(\my ($id, $name, $amount));
        push @rows, [$id, $name, $amount] while $r->fetch;
        \@rows;
    }],
    ['arrays', sub { $_[0]->arrays }],
    ['a few rows, then arrays', sub {
        my ($r) = @_;
        my @rows = map { [@{ $r->array }] } 1 .. 300;
        [@rows, @{ $r->arrays }];
    }],
);
for my $shape (@SHAPES) {
    my ($what, $read) = @$shape;
    is(check_rows($read->($db->query($SQL))), ROWS, "$what: every row, in order");
}

# A long column is bound too; a value longer than its buffer arrives cut,
# the thread stops after that block, and the value is read again whole.
{
    $db->do('CREATE TABLE tav_ahead_text (id INTEGER, t TEXT)');
    $db->do("INSERT INTO tav_ahead_text SELECT x, CASE WHEN x % 997 = 0 THEN repeat('y', 5000 + x % 7)"
        . " ELSE 'short ' || x END FROM generate_series(1, 20000) x");
    my $res = $db->query('SELECT id, t FROM tav_ahead_text ORDER BY id');
    like($res->strategy, qr/2 of 2 columns bound.*fetched ahead/, 'a TEXT column: bound, fetched ahead')
        if $AHEAD;
    my ($n, @wrong) = (0);
    while (my $row = $res->array) {
        $n++;
        my $want = $n % 997 == 0 ? 'y' x (5000 + $n % 7) : "short $n";
        push @wrong, $n unless $row->[0] == $n && $row->[1] eq $want;
    }
    is_deeply([$n, @wrong[0 .. ($#wrong < 2 ? $#wrong : 2)]], [20000],
        'a TEXT column with values longer than its buffer: every row, each whole');
}

# Calls between rows wait for the fetch running ahead; the rows go on.
my @BETWEEN = (
    ['another query', sub { $db->query('SELECT COUNT(*) FROM tav_ahead')->array->[0] == ROWS or die "count\n" }],
    ['a write', sub { $db->do('UPDATE tav_ahead SET name = name WHERE id = 1') }],
    ['a ping', sub { $db->ping or die "ping\n" }],
    ['the columns', sub { my @c = $_[0]->columns; @c == 3 or die "columns\n" }],
    ['a transaction', sub { my $tx = $db->transaction; $db->do('UPDATE tav_ahead SET id = id WHERE id = 2'); $tx->commit }],
);
for my $between (@BETWEEN) {
    my ($what, $call) = @$between;
    my $res = $db->query($SQL);
    my @rows;
    my $ok = eval {
        while (my $row = $res->array) {
            push @rows, [@$row];
            $call->($res) if @rows % 1000 == 0;
        }
        1;
    };
    ok($ok, "$what every 1000 rows: the read goes on") or diag($@);
    is(check_rows(\@rows), ROWS, "$what every 1000 rows: every row, in order");
}

# Two results read in turns on one connection, each fetching ahead.
{
    my ($first, $second) = ($db->query($SQL), $db->query("$SQL DESC"));
    my ($a, $b) = ([], []);
    while (1) {
        my $x = $first->array;
        my $y = $second->array;
        last unless $x || $y;
        push @$a, [@$x] if $x;
        unshift @$b, [@$y] if $y;
    }
    is_deeply([check_rows($a), check_rows($b)], [ROWS, ROWS], 'two results read in turns: every row of each');
}

# A result left part way: finished, let go of, or its prepared statement
# executed again; the next read starts at the first row.
{
    my $st = $db->prepare($SQL);
    my $res = $st->execute;
    $res->array for 1 .. 2000;
    $res->finish;
    is(check_rows($st->execute->arrays), ROWS, 'finished part way, executed again: from the first row');
    $res = $st->execute;
    $res->array for 1 .. 2000;
    is(check_rows($st->execute->arrays), ROWS, 'executed again while read part way: from the first row');
    $res = $db->query($SQL);
    $res->array for 1 .. 2000;
    undef $res;
    is($db->query('SELECT COUNT(*) FROM tav_ahead')->array->[0], ROWS, 'let go of part way: the connection works');
}

# A fork while the thread waits on the server for the next rows: the fork
# waits for that fetch (a driver manager's lock held by a thread the child
# does not have would hang the child's first call), the child connects and
# queries, and the parent reads on.
{
    my $slow = 'SELECT x, pg_sleep(CASE WHEN x = 5000 THEN 3 ELSE 0 END) FROM generate_series(1, 8000) x';
    my $reader = Tavrel::DB->connect($be->{connstr});
    my $pid = $reader->query('SELECT pg_backend_pid()')->array->[0];
    my $res = $reader->query($slow);
    my $read = 0;
    $read++ for grep { $res->array } 1 .. 1000;    # the thread's ring reaches past the 4,096 fetched
    my $asleep = 0;
    for (1 .. ($AHEAD ? 100 : 0)) {
        # Asked on another connection: a fork (as for psql) would itself
        # wait for the fetch.
        $asleep = $db->query("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ? AND wait_event = 'PgSleep'",
            $pid)->array->[0] and last;
        select undef, undef, undef, 0.05;
    }
    ok($asleep, 'the thread waits on the server') if $AHEAD;
    pipe my $from, my $to or die "pipe: $!";
    my $t0 = Time::HiRes::time();
    my $child = fork // die "fork: $!";
    if ($child == 0) {
        close $from;
        alarm 60;
        my $line = eval {
            my $other = Tavrel::DB->connect($be->{connstr});
            $other->query('SELECT COUNT(*) FROM tav_ahead')->array->[0];
        } // "error $@";
        print {$to} $line;
        close $to;
        POSIX::_exit(0);
    }
    my $waited = Time::HiRes::time() - $t0;
    close $to;
    $read++ while $res->array;
    my $line = do { local $/; <$from> };
    waitpid $child, 0;
    cmp_ok($waited, '>', 0.5, 'the fork waited for the fetch running ahead') if $asleep;
    is($line, ROWS, 'the child connects and queries');
    is($read, 8000, 'and the parent reads every row');
}

# The server ends the connection while rows are fetched ahead: the read
# dies, later calls fail, nothing hangs.
{
    my $victim = Tavrel::DB->connect($be->{connstr});
    my $pid = $victim->query('SELECT pg_backend_pid()')->array->[0];
    my $res = $victim->query($SQL);
    my $read = 0;
    $read++ for grep { $res->array } 1 .. 300;
    TavrelServer::admin_sql($be, "SELECT pg_terminate_backend($pid)");
    my $ok = eval { $read++ while $res->array; 1 };
    ok(!$ok && ref $@, 'the connection ended by the server: the read dies') or diag("read $read rows");
    cmp_ok($read, '<', ROWS, 'before the end of the rows');
    ok(!eval { $victim->query('SELECT 1')->array; 1 }, 'and the connection fails from then on');
}

# The driver refusing a column's binding (injected below the module): to
# the ring when the thread would start, the result reads on in place; back
# from it at the end of the result, the result still ends, and its
# statement executed again binds anew.
SKIP: {
    skip 'this process may run on one CPU only', 2 unless $AHEAD;
    require TavrelFault;
    my $connstr = $be->{connstr} =~ s/Driver=\Q$be->{driver_name}\E;/Driver=$be->{driver_path};/r;
    my $child = <<'PERL';
use Tavrel::DB;
my $db = Tavrel::DB->connect($ARGV[0]);
my $st = $db->prepare(q{SELECT x, x * 2, 'v' || x FROM generate_series(1, 3000) x});
for my $run (1, 2) {
    my ($n, $bad) = (0, 0);
    my $ok = eval {
        my $res = $st->execute;
        while (my $r = $res->array) { $n++; $bad++ unless $r->[0] == $n && $r->[1] == 2 * $n && $r->[2] eq "v$n" }
        1;
    };
    print "run $run: $n rows, $bad wrong, ", ($ok ? 'ended' : ref $@ ? $@->state : $@), "\n";
}
PERL
    # The three columns are bound at the first read (calls 1-3), to the
    # ring after the first block (4-6), back at the end (7-9).
    for my $case (['to the ring', 5], ['back from the ring', 8]) {
        my ($what, $call) = @$case;
        my $r = TavrelFault::fault_run(code => $child, args => [$connstr], fault => "SQLBindCol\@$call=-1:pass");
        is("$r->{out}$r->{err}", "run 1: 3000 rows, 0 wrong, ended\nrun 2: 3000 rows, 0 wrong, ended\n",
            "a binding $what refused: every row, and again");
    }
}

# A disconnect, and the end of the program, while the thread fetches.
{
    my $gone = Tavrel::DB->connect($be->{connstr});
    my $res = $gone->query($SQL);
    $res->array for 1 .. 300;
    $gone->disconnect;
    ok(!eval { $res->array; 1 }, 'a disconnect while rows are fetched ahead: the result is closed');
}
my $left = $db->query($SQL);
$left->array for 1 .. 300;
our $KEPT = $left;    # read part way when the program ends

done_testing;
