#!/usr/bin/perl
# Argument fuzzing of every operation: hostile and odd values at every
# position, counts 0..6, mixed with live connections and real SQL so that
# the real paths run too. Each call must answer with a list of the shape its
# operation allows; only constant with a wrong count may die.
#
# The sequence is fixed by the seed (TAVREL_FUZZ_SEED to change it,
# TAVREL_FUZZ_CALLS for the number of random calls); a failure prints the
# seed and the call number so the run can be repeated.
use strict;
use warnings;
BEGIN {
    # Checked before the feature below is compiled.
    if ($] < 5.022) {
        print "1..0 # SKIP refaliasing needs perl 5.22 (this is $])\n";
        exit 0;
    }
}
use feature 'refaliasing';
no warnings 'experimental::refaliasing';

use lib 't/lib';
use TavrelTest qw(DSN sqlite_connstr fetch_all config_dir);
use Tavrel;
use Test::More;
use Scalar::Util qw(looks_like_number);
use File::Spec;

# Fuzzed connection texts reach the SQLite driver, which may take them as
# database file names: let those files land in the scratch directory.
@INC = map { ref $_ ? $_ : File::Spec->rel2abs($_) } @INC;
chdir config_dir() or die "chdir: $!";

my $seed  = $ENV{TAVREL_FUZZ_SEED}  // 20261222;
my $calls = $ENV{TAVREL_FUZZ_CALLS} // 6000;
srand($seed);

# A deadlock (a lock left held after a die in magic, say) must fail the test
# rather than hang the suite.
$SIG{ALRM} = sub { die "fuzz: no progress for 120 s (seed $seed)\n" };
alarm 120;

# ---------------------------------------------------------------- classes

# A tied scalar whose every read gives the next value of a cycle of texts of
# very different lengths, each a fresh string (not shared with the cycle),
# so that each read replaces the scalar's buffer; it counts its reads.
package FuzzTied {
    sub TIESCALAR { my ($class, @values) = @_; bless { values => \@values, at => 0, reads => 0 }, $class }
    sub FETCH {
        my $self = shift;
        $self->{reads}++;
        my $v = $self->{values}[ $self->{at}++ % @{ $self->{values} } ];
        $v = $v->() if ref $v eq 'CODE';
        return defined $v && !ref $v ? "$v" : $v;
    }
    sub STORE { }
}

# Objects with overloaded conversions; each conversion may be a value or a
# code giving one. They count their conversions.
package FuzzOver {
    use overload
        '""' => sub { $_[0]{strs}++; my $v = $_[0]{str}; ref $v eq 'CODE' ? $v->() : $v },
        '0+' => sub { $_[0]{nums}++; my $v = $_[0]{num}; ref $v eq 'CODE' ? $v->() : $v },
        'bool' => sub { 1 },
        fallback => 1;
    sub new { my ($class, %a) = @_; bless { strs => 0, nums => 0, %a }, $class }
}

# Only a string conversion: numeric use goes through the string.
package FuzzStrOnly {
    use overload '""' => sub { $_[0]{str} }, fallback => 1;
    sub new { bless { str => $_[1] }, $_[0] }
}

# A conversion that dies: the die must come out of the call unchanged and
# leave the module usable.
package FuzzDies {
    use overload '""' => sub { die "FuzzDies string\n" }, '0+' => sub { die "FuzzDies number\n" },
        fallback => 1;
    sub new { bless {}, $_[0] }
}

package FuzzPlain { sub new { bless [], $_[0] } }

package main;

# ---------------------------------------------------------------- set-up

my $dir = config_dir();
my $other_db = File::Spec->catfile($dir, 'fuzz-other.db');
my @base_sources = (sqlite_connstr(), DSN, sqlite_connstr($other_db));

my (%seen_id, $last_id);
$last_id = 0;

sub open_base {
    for my $src (@base_sources) {
        my ($id, $err, $text) = Tavrel::ODBCConnect($src);
        die "cannot connect to $src: $err $text\n" unless $id;
        note_new_id($id);
    }
}

my @id_failures;
sub note_new_id {
    my ($id) = @_;
    push @id_failures, "connection number $id handed out twice" if $seen_id{$id}++;
    push @id_failures, "connection number $id not above $last_id" if $id <= $last_id;
    $last_id = $id if $id > $last_id;
}

open_base();
for my $id (Tavrel::ODBCGetConnections()) {
    my ($err, @r) = Tavrel::ODBCExecute($id,
        'CREATE TABLE IF NOT EXISTS scratch (n INTEGER, t TEXT)');
    die "scratch table: @r\n" if $err;
    Tavrel::ODBCExecute($id, "INSERT INTO scratch VALUES (1, 'one')");
}

sub live_ids { Tavrel::ODBCGetConnections() }
my ($last_result_id, @last_columns);    # the latest result set with columns
sub some_live_id { my @ids = live_ids(); @ids ? $ids[ rand @ids ] : 1 }

# ---------------------------------------------------------------- values

my $nan = do { no warnings; my $inf = 9**9**9; $inf - $inf };
my $inf = 9**9**9;
my $negzero = -1 / $inf;
my $mega = 'x' x (1024 * 1024);

my @sql_valid = (
    'SELECT 1',
    'SELECT n, t FROM scratch',
    'SELECT * FROM scratch WHERE n > 1',
    'SELECT count(*) AS c FROM scratch',
    'SELECT t, length(t) AS len FROM scratch ORDER BY n DESC LIMIT 3',
    "INSERT INTO scratch (n, t) VALUES (2, 'two')",
    'INSERT INTO scratch (n, t) VALUES (3, hex(randomblob(3000)))',
    "SELECT 'a' || char(0) || 'b' AS withnul",
    'SELECT NULL AS nothing, 1.5 AS half, -0.0 AS negzero',
    'SELECT hex(zeroblob(40000)) AS big',       # longer than the first read
    "SELECT '\x{263A}' AS smile",              # UTF-8 in the SQL text
    "SELECT '" . ('y' x 100_000) . "' AS long", # a long valid statement
);
my @sql_junk = (
    'SELEKT 1', 'SELECT * FROM nowhere', '', ';', 'INSERT INTO', 'SELECT 1; SELECT 2',
    "\0SELECT 1", "SELECT 1\0 garbage", 'SELECT ?', "SELECT '", ')(*&^%$#@!',
);
my @column_names = ('n', 't', 'N', 'c', 'len', 'big', 'nothing', 'withnul', '1', 'nope',
    'TABLE_NAME', 'table_name');
my @attributes = (0 .. 30, 1000 .. 1013, 1099, 1211, 1212, 65535, 65536 + 2);
my @close_types = (0, 1, 2, 3, 4, -1, 65536 + 1, 65535);
my @buf_sizes = (0, 1, 2, 19, 20, 21, 1023, 1024, 1025, 10240, 65536, 2**31 - 1, -1);
my @sources = (@base_sources, 'DSN=NoSuchSource;', 'NoSuchSource', 'Driver=NoSuchDriver;',
    sqlite_connstr(File::Spec->catfile($dir, "fuzz-\x{263A}.db")), 'a' x 1025, 'a' x 1019,
    "DSN=" . DSN . ";\0junk");

my $reentrant = FuzzOver->new(
    # Calls back into the module while the frame reads arguments.
    num => sub { my @ids = Tavrel::ODBCGetConnections(); $ids[0] // 0 },
    str => sub { my @info = Tavrel::Info(); "SELECT '" . $info[1] . "' AS v" });

# Each value is a label and a reference to the very scalar passed, so that
# tied and magical scalars reach the call as themselves (and the same
# scalar can stand at several positions of one call).
my @generic;
sub value { my ($label, $ref) = @_; push @generic, [$label, $ref] }
sub v { my $x = shift; \$x }    # a reference to a scalar of its own
value('undef', \undef);
value("int $_", v($_ + 0)) for (0, 1, -1, 2, 3);
value('2**31', v(2147483648));
value('-2**31', v(-2147483648));
value('2**31-1', v(2147483647));
value('-2**31-1', v(-2147483649));
value('2**32', v(4294967296));
value('2**32-1', v(4294967295));
value('2**32+1', v(4294967297));
value('2**63 (NV)', v(2**63));
value('-2**63', v(-9223372036854775807 - 1));
value('2**63-1', v(9223372036854775807));
value('2**64-1', v(18446744073709551615));
value('2**64 (NV)', v(2**64));
value('NaN', \$nan);
value('inf', \$inf);
value('-inf', v(-$inf));
value('-0.0', \$negzero);
value('1e300', v(1e300));
value('0.5', v(0.5));
value('1.999', v(1.999));
value("'$_'", v($_)) for ('12abc', ' 7 ', '0x10', '1e5', '-', '', '0 but true',
    '  -3junk', '1_000', 'NaN', 'inf', '9' x 40, '-9' x 20);
value('NUL inside', v("a\0b"));
value('NUL only', v("\0"));
value('NUL then SQL', v("SELECT 1\0; DROP TABLE scratch"));
value('1 MB', \$mega);
value("${_} bytes", v('a' x $_)) for (1023, 1024, 1025, 32767, 32768);
value('array ref', v([1, 2]));
value('hash ref', v({ a => 1 }));
value('code ref', v(sub { 1 }));
value('glob ref', v(\*STDOUT));
value('glob', v(*STDOUT));
value('scalar ref', v(\"text"));
value('regexp', v(qr/x(y)/));
value('vstring', v(v1.22.333));
value('plain object', v(FuzzPlain->new));
value('overload connstr/id', v(FuzzOver->new(str => sqlite_connstr(), num => \&some_live_id)));
value('overload sql/2**31', v(FuzzOver->new(str => 'SELECT n FROM scratch', num => 2**31)));
value('overload 1MB/NaN', v(FuzzOver->new(str => $mega, num => $nan)));
value('overload nested', v(FuzzOver->new(str => FuzzStrOnly->new('7'), num => 1)));
value('overload string only', v(FuzzStrOnly->new('2')));
value('overload reentrant', \$reentrant);
value("utf8 '$_'", v($_)) for ("\x{263A}", "SELECT '\x{100}'", "n\x{300}", "\x{FEFF}1");
{
    my $down = 'SELECT 1';
    utf8::upgrade($down);    # flagged, all ASCII
    value('utf8 flagged ascii', \$down);
}
my @tied_values = (\&some_live_id, 'SELECT * FROM scratch', 'z' x 5000, undef, '12abc', 'q',
    $mega, 1, "\x{263A}" x 300, 2**40);
tie my $tied, 'FuzzTied', @tied_values;
value('tied cycle', \$tied);
tie my $tied_id, 'FuzzTied', \&some_live_id;
value('tied live id', \$tied_id);

my @tied_objects = (\$tied, \$tied_id);

# A value for position $pos of operation $op: mostly generic, often one that
# makes sense there so that the real paths run.
sub pick {
    my ($op, $pos) = @_;
    my $r = rand;
    if ($pos == 0 && $op ne 'ODBCConnect' && $op ne 'constant' && $r < 0.65) {
        # Reading a result needs the connection that produced it.
        my $id = $op =~ /^ODBC(?:Fetch|ColAttributes|RowCount|GetError)$/ && $last_result_id
            && rand() < 0.8 ? $last_result_id : some_live_id();
        return ["live id $id", \$id] if $r < 0.55;
        my $far = $id + 4294967296;    # must not wrap onto $id
        return ["live id $id + 2**32", \$far];
    }
    if ($op eq 'ODBCConnect' && $pos == 0 && $r < 0.6) {
        my $s = $sources[ rand @sources ];
        return ['source', \$s];
    }
    if ($op eq 'ODBCExecute' && $pos == 1 && $r < 0.7) {
        my $s = rand() < 0.75 ? $sql_valid[ rand @sql_valid ] : $sql_junk[ rand @sql_junk ];
        return ['sql', \$s];
    }
    if ($op eq 'ODBCColAttributes' && $r < 0.6) {
        if ($pos == 1) {
            my @names = (@column_names, (@last_columns) x 3);
            my $s = $names[ rand @names ];
            return ['column', \$s];
        }
        if ($pos == 2) { my $s = $attributes[ rand @attributes ]; return ["attribute $s", \$s] }
    }
    if ($op eq 'ODBCSetStmtCloseType' && $pos == 1 && $r < 0.6) {
        my $s = $close_types[ rand @close_types ];
        return ["close type $s", \$s];
    }
    if ($op eq 'ODBCSetMaxBufSize' && $pos == 1 && $r < 0.6) {
        my $s = $buf_sizes[ rand @buf_sizes ];
        return ["size $s", \$s];
    }
    if ($op eq 'ODBCTableList' && $pos > 0 && $r < 0.5) {
        my @t = ('', '%', 'scratch', 'SCRATCH', 'TABLE', "'TABLE','VIEW'", 'sqlite_%', 'main');
        my $s = $t[ rand @t ];
        return ['catalog', \$s];
    }
    if ($op eq 'constant' && $pos == 0 && $r < 0.5) {
        my @names = ('SQL_CLOSE', 'SQL_DROP', 'SQL_COLUMN_NAME', 'SQL_SEARCHABLE', 'SQL_NOPE',
            'sql_close', 'S', '', "SQL_DROP\0x");
        my $s = $names[ rand @names ];
        return ['name', \$s];
    }
    return $generic[ rand @generic ];
}

# ---------------------------------------------------------------- shapes

# What each operation reads: its count rule and how many arguments it reads.
my %ops = (
    constant              => [exact => 2, 1],
    ODBCConnect           => [exact => 1, 1],
    ODBCExecute           => [least => 2, 2],
    ODBCFetch             => [least => 1, 1],
    ODBCDisconnect        => [any   => 0, 1],
    ODBCGetError          => [any   => 0, 1],
    ODBCTableList         => [exact => 5, 5],
    ODBCGetMaxBufSize     => [exact => 1, 1],
    ODBCSetMaxBufSize     => [exact => 2, 2],
    ODBCGetConnections    => [exact => 0, 0],
    ODBCGetStmtCloseType  => [exact => 1, 1],
    ODBCSetStmtCloseType  => [exact => 2, 2],
    ODBCGetDSN            => [exact => 1, 1],
    ODBCDataSources       => [exact => 0, 0],
    ODBCDrivers           => [exact => 0, 0],
    ODBCRowCount          => [exact => 1, 1],
    ODBCCleanError        => [exact => 1, 1],
    Info                  => [exact => 0, 0],
    ODBCColAttributes     => [exact => 3, 3],
);
my @op_names = sort keys %ops;

sub fits {
    my ($op, $n) = @_;
    my ($rule, $count) = @{ $ops{$op} };
    return $rule eq 'any' || ($rule eq 'exact' ? $n == $count : $n >= $count);
}

sub is_num { my $x = shift; defined $x && !ref $x && looks_like_number($x) && $x == $x && abs($x) != $inf }
sub is_int { my $x = shift; is_num($x) && $x == int $x }
sub is_text { my $x = shift; defined $x && !ref $x }
sub all_text { !grep { !is_text($_) } @_ }

# An error answer: a non-zero number and one text.
sub err_shape { my @r = @_; @r == 2 && is_int($r[0]) && $r[0] != 0 && is_text($r[1]) }

my %usage_text;

# Returns a complaint, or nothing when the result has an allowed shape.
sub shape_problem {
    my ($op, $n, $r) = @_;
    my @r = @$r;
    if (!fits($op, $n)) {
        return 'usage answer expected' unless @r == 2 && defined $r[0] && $r[0] == 999
            && is_text($r[1]) && $r[1] =~ /^usage: /;
        $usage_text{$op} //= $r[1];
        return 'usage text changed' unless $r[1] eq $usage_text{$op};
        return;
    }
    my $sorted = sub { return };
    if ($op eq 'constant') {
        return 'one integer expected' unless @r == 1 && is_int($r[0]);
    } elsif ($op eq 'ODBCConnect') {
        return 'three values expected' unless @r == 3 && is_int($r[0]) && is_int($r[1]) && is_text($r[2]);
        return 'id and error both set or both clear' unless ($r[0] > 0) == ($r[1] == 0);
        return 'negative id' if $r[0] < 0;
        note_new_id($r[0]) if $r[0] > 0;
    } elsif ($op =~ /^ODBC(?:Execute|Fetch|TableList)$/) {
        return 'number first' unless @r && is_int($r[0]);
        if ($r[0] == 0) { return 'texts expected after 0' unless all_text(@r[1 .. $#r]) }
        else { return 'error shape expected' unless err_shape(@r) }
    } elsif ($op eq 'ODBCDisconnect') {
        return 'empty list expected' if @r;
    } elsif ($op eq 'ODBCGetError') {
        return '(number, text) expected' unless @r == 2 && is_int($r[0]) && is_text($r[1]);
    } elsif ($op =~ /^ODBC[GS]etMaxBufSize$/) {
        # Connection 0 answers with its own error pair, (0, "") when it has none.
        return 'error shape or (0, size) expected' unless err_shape(@r)
            || (@r == 2 && $r[0] == 0 && is_int($r[1]) && $r[1] >= 0 && $r[1] <= 2**31 - 1)
            || (@r == 2 && $r[0] == 0 && defined $r[1] && $r[1] eq '');
    } elsif ($op eq 'ODBCGetConnections') {
        my %u;
        return 'positive integers expected' if grep { !is_int($_) || $_ <= 0 } @r;
        return 'duplicate numbers' if grep { $u{$_}++ } @r;
    } elsif ($op =~ /^ODBC[GS]etStmtCloseType$/) {
        return 'error shape or (0, name) expected' unless err_shape(@r)
            || (@r == 2 && $r[0] == 0 && defined $r[1] && $r[1] =~ /^SQL_(?:CLOSE|DROP|UNBIND)$/);
    } elsif ($op eq 'ODBCGetDSN' || $op eq 'ODBCColAttributes') {
        return 'error shape or (0, value) expected' unless err_shape(@r)
            || (@r == 2 && $r[0] == 0 && is_text($r[1]));
    } elsif ($op eq 'ODBCDataSources' || $op eq 'ODBCDrivers') {
        return '(911, text) or (0, pairs) expected' unless (err_shape(@r) && $r[0] == 911)
            || (@r % 2 == 1 && $r[0] == 0 && all_text(@r[1 .. $#r]));
    } elsif ($op eq 'ODBCRowCount') {
        return '(911, text) or (0, n) expected' unless (err_shape(@r) && $r[0] == 911)
            || (@r == 2 && $r[0] == 0 && is_int($r[1]));
    } elsif ($op eq 'ODBCCleanError') {
        return '(0, 0) expected' unless @r == 2 && is_int($r[0]) && $r[0] == 0 && is_int($r[1]) && $r[1] == 0;
    } elsif ($op eq 'Info') {
        return 'seven texts expected' unless @r == 7 && all_text(@r);
    }
    return;
}

# ---------------------------------------------------------------- calls

my %failures;    # op => [messages]
my %tally;       # op => calls
my %succeeded;   # op => calls answered with 0 first
my $call_no = 0;

sub describe { join ', ', map { $_->[0] } @_ }

# Calls $op with $n arguments; @forced, when given, fixes the first ones.
sub fuzz_call {
    my ($op, $n, @forced) = @_;
    $call_no++;
    my @picked = map { $_ < @forced ? $forced[$_] : pick($op, $_) } 0 .. $n - 1;
    my @args;
    \$args[$_] = $picked[$_][1] for 0 .. $#picked;

    # The frame may read each tied argument at most once per position.
    my %reads_before = map { ("$_" => tied($$_)->{reads}) } @tied_objects;
    my $sub = $op eq 'constant' ? \&Tavrel::constant : \&{"Tavrel::$op"};
    my (@r, $died);
    {
        no warnings;
        local $@;
        $died = $@ unless eval { @r = $sub->(@args); 1 };
    }
    $tally{$op}++;
    $succeeded{$op}++ if !defined $died && @r && defined $r[0] && !ref $r[0] && $r[0] eq "0" && fits($op, $n);
    my $problem;
    if (defined $died) {
        $problem = "died: $died" unless $op eq 'constant' && $n != 2
            && $died =~ /^Usage: Tavrel::Constant\(name, arg\)/;
    } elsif ($op eq 'constant' && $n != 2) {
        $problem = 'constant with a wrong count did not die';
    } else {
        $problem = shape_problem($op, $n, \@r);
    }
    for my $t (@tied_objects) {
        my $occurs = grep { $_->[1] == $t } @picked;
        my $reads = tied($$t)->{reads} - $reads_before{$t};
        # SvIV and SvPV each read magic once; a tied value read by a
        # callback (some_live_id) does not count here.
        $problem //= "tied argument read $reads times for $occurs positions" if $reads > $occurs;
    }
    if (defined $problem) {
        my $shown = join ', ', map { defined $_ ? length > 60 ? substr($_, 0, 60) . '...' : $_ : 'undef' } @r;
        push @{ $failures{$op} }, "call $call_no $op(" . describe(@picked) . "): $problem; got ($shown)";
    }
    if (!defined $problem && ($op eq 'ODBCExecute' || $op eq 'ODBCTableList') && fits($op, $n)
        && $r[0] == 0 && @r > 1) {
        ($last_result_id, @last_columns) = (${ $picked[0][1] }, @r[1 .. $#r]);
    }
    # Keep a handful of connections open: real ids for the next calls.
    my @ids = live_ids();
    if (@ids > 6) { Tavrel::ODBCDisconnect($_) for @ids[0 .. $#ids - 4] }
    open_base() if @ids < 2;
}

# Every operation at every count, then random calls.
for my $op (@op_names) {
    for my $n (0 .. 6) { fuzz_call($op, $n) for 1 .. 4 }
}
for (1 .. $calls) {
    if (rand() < 0.05) {
        # A result read through: a valid query, then fetches and attributes
        # with odd extra arguments.
        my $id = some_live_id();
        my $sql = $sql_valid[ rand @sql_valid ];
        fuzz_call('ODBCExecute', 2 + int rand 3, ["live id $id", \$id], ['sql', \$sql]);
        for (0 .. rand 6) {
            my $op = rand() < 0.7 ? 'ODBCFetch' : 'ODBCColAttributes';
            fuzz_call($op, $op eq 'ODBCFetch' ? 1 + int rand 4 : 3, ["live id $id", \$id]);
        }
        next;
    }
    my $op = $op_names[ rand @op_names ];
    # Counts that fit are the more interesting ones: favour them.
    my ($rule, $count) = @{ $ops{$op} };
    my $n = rand() < 0.6 ? ($rule eq 'any' ? int rand 3 : $rule eq 'least' ? $count + int rand 3 : $count)
                         : int rand 7;
    fuzz_call($op, $n);
}

for my $op (@op_names) {
    my @f = @{ $failures{$op} || [] };
    ok(!@f, "$op: $tally{$op} calls (@{[ $succeeded{$op} // 0 ]} succeeded) answered with allowed shapes")
        or diag join "\n", "seed $seed", @f[0 .. ($#f < 9 ? $#f : 9)], (@f > 10 ? '...' . (@f - 10) . ' more' : ());
}
ok(!@id_failures, 'connection numbers unique and increasing') or diag join "\n", @id_failures;

# ---------------------------------------------------------------- edges

# A die in argument magic leaves no lock held: the next calls still run.
for my $op (qw(ODBCConnect ODBCExecute ODBCGetDSN ODBCTableList constant)) {
    my $bad = FuzzDies->new;
    my @args = $op eq 'ODBCTableList' ? (1, $bad, $bad, $bad, $bad)
             : $op eq 'ODBCExecute' ? (1, $bad) : $op eq 'constant' ? ($bad, 0) : ($bad);
    no warnings;
    my $ok = eval { my @r = ($op eq 'constant' ? \&Tavrel::constant : \&{"Tavrel::$op"})->(@args); 1 };
    like($@, qr/^FuzzDies/, "$op: a die in argument conversion comes out unchanged");
    # Not left holding the lock: the calls after it answer.
    my @c = Tavrel::ODBCGetConnections();
    ok(!grep({ !is_int($_) || $_ <= 0 } @c), "$op: the module answers after that die");
    is_deeply([Tavrel::ODBCGetDSN(-7)], [911, 'No such ODBC connection.'],
        "$op: and an operation that takes the lock answers");
}
{
    tie my $dies, 'FuzzTied', sub { die "FuzzTied died\n" };
    no warnings;
    ok(!eval { Tavrel::ODBCFetch($dies); 1 } && $@ =~ /^FuzzTied died/, 'a die in tied FETCH comes out unchanged');
    my @r = Tavrel::ODBCGetError(0);
    is(scalar @r, 2, 'the module answers after a die in FETCH');
}

# A number beyond 32 bits never names a connection that its low bits name.
{
    my ($id) = Tavrel::ODBCConnect(sqlite_connstr());
    ok($id, 'a fresh connection');
    for my $far ($id + 2**32, $id - 2**32, $id + 2**63, -$id) {
        no warnings;
        my @r = Tavrel::ODBCGetDSN($far);
        is($r[0], 911, "GetDSN($far) names no connection");
    }
    my @r = Tavrel::ODBCGetDSN($id);
    is($r[0], 0, 'the connection itself still answers');
}

# The same tied scalar at several positions of one call, each read giving
# another value: each position must see its own value whole (a text read
# must not point into a buffer that a later read of the scalar replaces).
{
    my ($id) = Tavrel::ODBCConnect(sqlite_connstr());
    my ($err) = Tavrel::ODBCExecute($id, 'SELECT 1 AS n');
    is($err, 0, 'a result to ask attributes of');
    # id, column name, SQL_COLUMN_NAME: the name is read before the number.
    tie my $c, 'FuzzTied', $id, 'n', 1;
    my @r = Tavrel::ODBCColAttributes($c, $c, $c);
    is_deeply(\@r, [0, 'n'], 'one tied scalar as id, name and attribute');
    tie my $w, 'FuzzTied', $id, 'n', 'x' x 100_000;
    {
        no warnings;
        @r = Tavrel::ODBCColAttributes($w, $w, $w);
    }
    is($r[0], 0, 'the name survives a long value read after it');
    # Catalog texts, each later one longer or shorter than the one before.
    tie my $t, 'FuzzTied', $id, 'q' x 3000, '', 'scratch', 'Z' x 200_000;
    for (1 .. 5) {
        no warnings;
        @r = Tavrel::ODBCTableList($t, $t, $t, $t, $t);
        ok(!shape_problem('ODBCTableList', 5, \@r), 'one tied scalar as every catalog argument') or last;
    }
    Tavrel::ODBCDisconnect($id);
}

# Everything is closed at the end.
Tavrel::ODBCDisconnect();
is_deeply([Tavrel::ODBCGetConnections()], [], 'no connection left open');
diag "seed $seed" unless Test::More->builder->is_passing;
alarm 0;
done_testing;
