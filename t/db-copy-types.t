# Declared parameter types: a statement told its placeholders' types sends
# each value as that type, whatever Perl holds, and the types a result
# describes (column_info) can be handed over as they are. Copying a table
# from SQLite to PostgreSQL to MariaDB that way is one line each and keeps
# every value: NULLs, characters, bytes with 0x00 and 0xFF (not marked with
# binary()), 30-digit decimals, dates and timestamps.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

my %be = map { $_->{name} => $_ } @backends;
my @chain = grep { $be{$_} } qw(sqlite postgres mariadb);
plan skip_all => 'needs at least two back ends' if @chain < 2;

# SQLite keeps a DECIMAL column's values as doubles (15 digits): exact
# decimals are texts there.
my %DDL = (
    sqlite => 'id INTEGER, name VARCHAR(100), data BLOB, amount TEXT, day DATE, '
        . 'at TIMESTAMP, note TEXT',
    postgres => 'id INTEGER, name VARCHAR(100), data BYTEA, amount NUMERIC(40,10), day DATE, '
        . 'at TIMESTAMP(6), note TEXT',
    mariadb => 'id INTEGER, name VARCHAR(100), data LONGBLOB, amount DECIMAL(40,10), day DATE, '
        . 'at DATETIME(6), note TEXT',
);
my @COLUMNS = qw(id name data amount day at note);

my @ROWS = (
    [1, 'Grüße 東京 😀', join('', map { chr } 0 .. 255), '12345678901234567890.1234567890',
        '2024-02-29', '2024-02-29 13:45:59.123456', "two\nlines"],
    [2, undef, undef, undef, undef, undef, undef],
    [3, '', "\x00\xff\x00", '-99999999999999999999.9999999999', '1999-12-31',
        '1999-12-31 23:59:59.000001', 'plain'],
    [4, "\x{20AC} \x{1F600}", "\xff" x 5000 . "\x00", '0.0000000001', '2000-01-01',
        '2000-01-01 00:00:00.500000', 'x' x 10000],
    map({ [$_, "n$_", pack('N', $_) . "\x00\xff", "$_.5000000000", '2023-06-15',
        '2023-06-15 12:00:00.000000', undef] } 5 .. 40),
);

my %db = map { $_ => Tavrel::DB->connect($be{$_}{connstr}, max_value_bytes => 1_000_000) } @chain;
$db{$_}->do("CREATE TABLE tav_copy ($DDL{$_})") for @chain;
my $placeholders = join ', ', ('?') x @COLUMNS;

# The first table is filled with declared types by name (the bytes are
# plain strings, not binary()).
my $fill = $db{ $chain[0] }->prepare("INSERT INTO tav_copy VALUES ($placeholders)");
is($fill->types(qw(integer text binary decimal date timestamp text)), 7, 'types by name');
is($fill->execute_many(\@ROWS), scalar @ROWS, "$chain[0] filled");

# A timestamp as a value: PostgreSQL writes no trailing zeros of the
# fraction, MariaDB all six.
sub canonical {
    my ($column, $v) = @_;
    return $v unless defined $v && $column eq 'at';
    return $v =~ s/(\.\d*?)0+\z/$1/r =~ s/\.\z//r;
}

sub compare {
    my ($name) = @_;
    my $got = $db{$name}->query('SELECT ' . join(', ', @COLUMNS) . ' FROM tav_copy ORDER BY id')->arrays;
    is(scalar @$got, scalar @ROWS, "$name: every row");
    my $bad = 0;
    for my $r (0 .. $#ROWS) {
        for my $c (0 .. $#COLUMNS) {
            my ($want, $have) = map { canonical($COLUMNS[$c], $_) } $ROWS[$r][$c], $got->[$r][$c];
            next if !defined $want && !defined $have;
            next if defined $want && defined $have && $want eq $have;
            diag("$name: row $ROWS[$r][0] $COLUMNS[$c]: got "
                . (defined $have ? length($have) > 60 ? length($have) . ' characters' : $have : 'NULL'))
                if $bad++ < 5;
        }
    }
    is($bad, 0, "$name: every value as it was");
}
compare($chain[0]);

# Each copy: the source's column types handed over as they are.
for my $i (1 .. $#chain) {
    my ($from, $to) = @chain[$i - 1, $i];
    my $res = $db{$from}->query('SELECT ' . join(', ', @COLUMNS) . ' FROM tav_copy ORDER BY id');
    my $insert = $db{$to}->prepare("INSERT INTO tav_copy VALUES ($placeholders)");
    $insert->types($res->column_info);
    is($insert->execute_many(sub { $res->array }), scalar @ROWS, "$from to $to: every row copied");
    compare($to);
}

# Every path and form of types.
{
    my $db = $db{ $chain[-1] };
    my $st = $db->prepare('SELECT ?');
    for my $case (
        [[qw(INTEGER)], 1], [[4], 1], [[{ type => 3, size => 40, scale => 10 }], 1], [[undef], 1],
        [[], 0],
    ) {
        is($st->types(@{ $case->[0] }), $case->[1], 'types(' . join(',', map { $_ // 'undef' } @{ $case->[0] }) . ')');
    }
    for my $bad (['money', qr/type 1 \(money\) is not one types knows/], [9999, qr/type 1 \(9999\)/],
        [{ name => 'x' }, qr/hash without a type/]) {
        my $e = eval { $st->types($bad->[0]); 1 } ? undef : $@;
        isa_ok($e, 'Tavrel::DB::Error', "unknown type $bad->[0]");
        like($e && $e->message, $bad->[1], '... with a clear message');
    }
    my $e = eval { $st->types('integer', 'text'); 1 } ? undef : $@;
    is($e && $e->state, '07002', 'one type per placeholder');
    # One execute honours them too: bytes declared binary go whole.
    $db->do('CREATE TABLE tav_one (b ' . ($chain[-1] eq 'postgres' ? 'BYTEA' : $chain[-1] eq 'mariadb' ? 'BLOB' : 'BLOB') . ')');
    my $one = $db->prepare('INSERT INTO tav_one VALUES (?)');
    $one->types('binary');
    $one->execute("\x00\x80\xff");
    is($db->query('SELECT b FROM tav_one')->array->[0], "\x00\x80\xff", 'execute sends a declared binary value as bytes');
    $db->do('DROP TABLE tav_one');
}

$db{$_}->do('DROP TABLE tav_copy') for @chain;
done_testing();
