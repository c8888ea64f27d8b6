# Values come back with their types: integers as Perl integers, floating
# point as Perl numbers, DECIMAL/NUMERIC as exact text, dates and times as
# ISO texts, NULL as undef, binary as bytes; `typed => 0` gives texts as
# before. Every row shape gives the same kinds. SQLite does not hold a
# column to its declared type, so there a value that is not a number stays
# the text it is ('abc' or 1.5 in an INTEGER column are never bent).
use strict;
use warnings;
use Test::More;
use B ();
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

# What a scalar holds, read from its flags before anything stringifies it.
sub kind {
    my $f = B::svref_2object(\$_[0])->FLAGS;
    return 'undef' unless defined $_[0];
    return 'IV' if $f & B::SVf_IOK && !($f & B::SVf_POK) && !($f & B::SVf_NOK);
    return 'NV' if $f & B::SVf_NOK && !($f & B::SVf_POK) && !($f & B::SVf_IOK);
    return 'PV' if $f & B::SVf_POK && !($f & B::SVf_IOK) && !($f & B::SVf_NOK);
    return sprintf 'flags %#x', $f;
}

# Per back end: the table, and per column its expected kind and value
# (undef value: NULL). A REAL holds 1.25, exact in a float.
my %SCHEMA = (
    sqlite => {
        create => 'CREATE TABLE tav_typed (i INTEGER, b BIGINT, s SMALLINT, f BOOLEAN, '
            . 'r REAL, d DOUBLE, n NUMERIC(30,10), dt DATE, ts TIMESTAMP, v VARCHAR(20), '
            . 'bin BLOB, z INTEGER)',
        # The driver reads REAL values with 15 digits, as texts and as doubles.
        double => [NV => 0.3],
        # Its NUMERIC holds a double, described as one: a number, 15 digits.
        numeric => [NV => 12345.678901],
        bool => [IV => 1],
    },
    postgres => {
        create => 'CREATE TABLE tav_typed (i INTEGER, b BIGINT, s SMALLINT, f BOOLEAN, '
            . 'r REAL, d DOUBLE PRECISION, n NUMERIC(30,10), dt DATE, ts TIMESTAMP, '
            . 'v VARCHAR(20), bin BYTEA, z INTEGER)',
        double => [NV => 0.1 + 0.2],
        numeric => [PV => '12345678901234567890.0123456789'],
        # psqlODBC describes BOOLEAN as a text (its BoolsAsChar default).
        bool => [PV => '1'],
    },
    mariadb => {
        create => 'CREATE TABLE tav_typed (i INTEGER, b BIGINT, s SMALLINT, f BOOLEAN, '
            . 'r REAL, d DOUBLE, n NUMERIC(30,10), dt DATE, ts DATETIME, v VARCHAR(20), '
            . 'bin VARBINARY(16), z INTEGER)',
        double => [NV => 0.1 + 0.2],
        numeric => [PV => '12345678901234567890.0123456789'],
        bool => [IV => 1],
    },
);

sub expected {
    my ($name) = @_;
    my $s = $SCHEMA{$name};
    return [
        [IV => -2147483648], [IV => 9007199254740993], [IV => -32768], $s->{bool},
        [NV => 1.25], $s->{double}, $s->{numeric}, [PV => '2024-02-29'],
        [PV => '2024-02-29 23:59:58'], [PV => '42'], [PV => "\x00\xff\x01"], [undef => undef],
    ];
}

# Each shape's first row as a list of scalars, read without copying
# through anything that could change their flags.
my %SHAPES = (
    array  => sub { my $r = $_[0]->array; [ @$r ] },
    hash   => sub { my $r = $_[0]->hash; [ map { $r->{$_} } @{ $_[1] } ] },
    arrays => sub { my $r = $_[0]->arrays; [ @{ $r->[0] } ] },
    hashes => sub { my $r = $_[0]->hashes->[0]; [ map { $r->{$_} } @{ $_[1] } ] },
    bind   => sub {
        my @v = (undef) x @{ $_[1] };
        $_[0]->bind(map { \$_ } @v);
        $_[0]->fetch;
        \@v;
    },
);

sub check_row {
    my ($got, $want, $label) = @_;
    my @kinds = map { kind($_) } @$got;  # before any comparison
    for my $i (0 .. $#$want) {
        my ($k, $v) = @{ $want->[$i] };
        is($kinds[$i], $k, "$label: column $i is $k");
        if (!defined $v) { ok(!defined $got->[$i], "$label: column $i NULL") }
        elsif ($k eq 'PV') { is($got->[$i], $v, "$label: column $i text") }
        else { ok($got->[$i] == $v, "$label: column $i == $v") or diag(sprintf '%.17g', $got->[$i]) }
    }
}

my @COLS = qw(i b s f r d n dt ts v bin z);

for my $be (@backends) {
    my $name = $be->{name};
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do('DROP TABLE IF EXISTS tav_typed');
        $db->do($SCHEMA{$name}{create});
        my $decimal = $name eq 'sqlite' ? '12345.678901' : '12345678901234567890.0123456789';
        $db->do('INSERT INTO tav_typed VALUES (?, ?, ?, ' . ($name eq 'postgres' ? 'TRUE' : '1')
                . ', ?, ?, ' . ($name eq 'sqlite' ? $decimal : "CAST('$decimal' AS DECIMAL(30,10))")
                . ", ?, ?, ?, ?, NULL)",
            -2147483648, 9007199254740993, -32768, 1.25, 0.1 + 0.2, '2024-02-29',
            '2024-02-29 23:59:58', '42', Tavrel::DB->binary("\x00\xff\x01"));
        my $want = expected($name);
        my $sql = 'SELECT ' . join(', ', @COLS) . ' FROM tav_typed';
        for my $fetch (qw(auto rows getdata)) {
            my $fdb = $fetch eq 'auto' ? $db : Tavrel::DB->connect($be->{connstr}, fetch => $fetch);
            for my $shape (sort keys %SHAPES) {
                check_row($SHAPES{$shape}->($fdb->query($sql), \@COLS), $want, "$shape, $fetch");
            }
            # The same statement run again (its bindings kept).
            check_row($SHAPES{array}->($fdb->query($sql), \@COLS), $want, "again, $fetch");
        }

        # typed => 0: texts as before.
        my $texts = Tavrel::DB->connect($be->{connstr}, typed => 0);
        for my $shape (sort keys %SHAPES) {
            my $row = $SHAPES{$shape}->($texts->query($sql), \@COLS);
            my @kinds = map { kind($_) } @$row;
            is_deeply([ @kinds[0 .. 10] ], [ ('PV') x 11 ], "typed => 0, $shape: texts");
            is($row->[0], '-2147483648', "typed => 0, $shape: integer text");
        }

        # A value that takes a number's place in an expression.
        my $row = $db->query('SELECT COUNT(*), 7 * 6 FROM tav_typed')->array;
        my @k = map { kind($_) } @$row;
        is_deeply(\@k, [qw(IV IV)], 'COUNT(*) and an integer expression are integers');
        is("@$row", '1 42', '... with their values');

        if ($name eq 'mariadb') {
            # An unsigned BIGINT above 2^63 stays exact, as text; one that fits is an integer.
            $db->do('CREATE TABLE tav_typed_u (k INTEGER, u BIGINT UNSIGNED)');
            $db->do('INSERT INTO tav_typed_u VALUES (1, 18446744073709551615), (2, 5)');
            my $rows = $db->query('SELECT u FROM tav_typed_u ORDER BY k')->arrays;
            my @kinds = map { kind($_->[0]) } @$rows;
            is_deeply(\@kinds, [qw(PV IV)], 'BIGINT UNSIGNED: text above 2^63, integer below');
            is($rows->[0][0], '18446744073709551615', '... the largest exact');
            is($rows->[1][0], 5, '... the small one');
            $db->do('DROP TABLE tav_typed_u');
        }

        if ($name eq 'sqlite') {
            # SQLite keeps what it is given whatever the column's type: only
            # a whole number becomes one, the rest stays as the text it is.
            my @hazards = (
                # [integer column, real column], expected kinds and values
                ['abc',     'abc',     PV => 'abc',    PV => 'abc'],
                ['1.5abc',  '1.5abc',  PV => '1.5abc', PV => '1.5abc'],
                [1.5,       7,         PV => '1.5',    NV => 7],
                ['',        '',        PV => '',       PV => ''],
                # Texts SQLite itself takes as numbers (its column affinity).
                [' 7',      ' 7',      IV => 7,        NV => 7],
                ['1e400',   '1e400',   PV => 'Inf',    PV => 'Inf'],
                ['9223372036854775808', 'x', PV => '9.22337203685478e+18', PV => 'x'],
                ['-9223372036854775808', '-0.5', IV => -9223372036854775808, NV => -0.5],
                [undef,     undef,     undef => undef, undef => undef],
            );
            $db->do('CREATE TABLE tav_hazard (k INTEGER, i INTEGER, r REAL)');
            $db->do('INSERT INTO tav_hazard VALUES (?, ?, ?)', $_, @{ $hazards[$_] }[0, 1])
                for 0 .. $#hazards;
            my $rows = $db->query('SELECT i, r FROM tav_hazard ORDER BY k')->arrays;
            for my $n (0 .. $#hazards) {
                my ($in_i, $in_r, $ki, $vi, $kr, $vr) = @{ $hazards[$n] };
                my $label = 'SQLite ' . join(' / ', map { defined ? "'$_'" : 'NULL' } $in_i, $in_r);
                my @kinds = map { kind($_) } @{ $rows->[$n] };
                is_deeply(\@kinds, [$ki, $kr], "$label: kinds $ki, $kr");
                for my $c ([0, $ki, $vi], [1, $kr, $vr]) {
                    my ($col, $k, $v) = @$c;
                    my $got = $rows->[$n][$col];
                    if (!defined $v) { ok(!defined $got, "$label: NULL") }
                    elsif ($k eq 'PV') { is($got, $v, "$label: text $v kept") }
                    else { ok($got == $v, "$label: $v") }
                }
            }
            $db->do('DROP TABLE tav_hazard');
        }

        # Doubles of every length and exponent are the number their text
        # reads as (what Perl itself makes of the driver's text).
        my $dtype = { sqlite => 'REAL', postgres => 'DOUBLE PRECISION', mariadb => 'DOUBLE' }->{$name};
        my @doubles = (0.1, 1 / 3, -2.5e-7, 123456789012345.6, 1234567890.1234567, 1e22, 1e23,
            9007199254740993, 1.5e300, 0.000001234, -0.0, 1e-22, 4.35, 100,
            -98765.4321, 1e15, 999999999999999, 12345678901234567890);
        $db->do("CREATE TABLE tav_dbl (k INTEGER, x $dtype)");
        $db->do('INSERT INTO tav_dbl VALUES (?, ?)', $_, $doubles[$_]) for 0 .. $#doubles;
        my $numbers = $db->query('SELECT x FROM tav_dbl ORDER BY k')->arrays;
        my $written = $texts->query('SELECT x FROM tav_dbl ORDER BY k')->arrays;
        for my $n (0 .. $#doubles) {
            my ($got, $text) = ($numbers->[$n][0], $written->[$n][0]);
            is(kind($got), 'NV', "double $text: a number");
            ok($got == 0 + $text, "double $text: the value its text reads as")
                or diag(sprintf '%.17g', $got);
        }
        if ($name eq 'postgres') {
            # psqlODBC's numbers at their edges, in both of its cursor modes
            # and every fetch path: integers over their whole range, NaN and
            # the infinities as numbers, a REAL the double its text reads as
            # (0.1 is 0.1, not the float nearest to it widened).
            my $inf = 9**9**9;
            my @edges = (
                # SMALLINT, INTEGER, BIGINT, REAL, DOUBLE PRECISION
                [-32768, -2147483648, '-9223372036854775808', "'NaN'", "'NaN'"],
                [32767, 2147483647, '9223372036854775807', "'Infinity'", "'Infinity'"],
                [0, -1, '9007199254740993', "'-Infinity'", "'-Infinity'"],
                [-1, 0, '-1', "'-0'", "'-0'"],
                [1, 7, '0', "'0.1'", "'4.9e-324'"],
                [2, 8, '1', "'3.4028235e38'", "'1.7976931348623157e308'"],
                [3, 9, '2', "'1e-45'", "'0.30000000000000004'"],
            );
            my @want = (
                [[IV => -32768], [IV => -2147483648], [IV => -9223372036854775808], ['NaN'], ['NaN']],
                [[IV => 32767], [IV => 2147483647], [IV => 9223372036854775807], [NV => $inf], [NV => $inf]],
                [[IV => 0], [IV => -1], [IV => 9007199254740993], [NV => -$inf], [NV => -$inf]],
                [[IV => -1], [IV => 0], [IV => -1], ['-0'], ['-0']],
                [[IV => 1], [IV => 7], [IV => 0], [NV => 0.1], [NV => 4.9e-324]],
                [[IV => 2], [IV => 8], [IV => 1], [NV => 3.4028235e38], [NV => 1.7976931348623157e308]],
                [[IV => 3], [IV => 9], [IV => 2], [NV => 1e-45], [NV => 0.30000000000000004]],
            );
            $db->do('CREATE TABLE tav_edges (k INTEGER, s SMALLINT, i INTEGER, b BIGINT, '
                . 'r REAL, d DOUBLE PRECISION)');
            $db->do("INSERT INTO tav_edges VALUES ($_, " . join(', ', @{ $edges[$_] }) . ')')
                for 0 .. $#edges;
            $db->do('INSERT INTO tav_edges VALUES (99, NULL, NULL, NULL, NULL, NULL)');
            my $edge_sql = 'SELECT s, i, b, r, d FROM tav_edges ORDER BY k';
            for my $mode ('', 'UseDeclareFetch=0;', 'UseDeclareFetch=1;Fetch=2;') {
                for my $fetch (qw(auto rows getdata)) {
                    my $e = Tavrel::DB->connect($be->{connstr} . $mode, fetch => $fetch);
                    my $arrays = $e->query($edge_sql)->arrays;
                    my $res = $e->query($edge_sql);
                    my @v = (undef) x 5;
                    $res->bind(map { \$_ } @v);
                    my @bound;
                    push @bound, [@v] while $res->fetch;
                    for my $got (['arrays', $arrays], ['bind', \@bound]) {
                        my ($shape, $rows) = @$got;
                        my $label = "edges, ${mode}$fetch, $shape";
                        is(scalar @$rows, @want + 1, "$label: every row");
                        ok(!grep({ defined } @{ $rows->[-1] }), "$label: NULL is undef");
                        my @bad;
                        for my $n (0 .. $#want) {
                            for my $c (0 .. 4) {
                                my $x = $rows->[$n][$c];
                                my ($k, $v) = @{ $want[$n][$c] };
                                my $ok = $k eq 'NaN' ? kind($x) eq 'NV' && $x != $x
                                    : $k eq '-0' ? kind($x) eq 'NV' && $x == 0 && sprintf('%g', $x) eq '-0'
                                    : kind($x) eq $k && $x == $v;
                                push @bad, "row $n column $c: " . kind($x) . sprintf(' %.17g', $x)
                                    unless $ok;
                            }
                        }
                        is("@bad", '', "$label: every value its kind and exact");
                    }
                }
            }
            $db->do('DROP TABLE tav_edges');
        }

        $db->do('DROP TABLE tav_dbl');
        $db->do('DROP TABLE tav_typed');
    };
}

done_testing;
