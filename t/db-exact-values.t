# A Perl float goes to the database as its shortest decimal text that reads
# back as the same double, on every back end: a NUMERIC column holds those
# digits, a text column that text, a DOUBLE column the same double, and a
# float in an expression computes with it (on PostgreSQL "? * 2" would make
# it an integer as the server guesses: run once, it goes as a NUMERIC).
# SQLite's driver reads a REAL back with 15 digits, so there what is stored
# is compared inside the database with a literal of 17 digits.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

# Each value made by arithmetic, so that it is a float and not a text; the
# text is what it must arrive as.
my @CASES = (
    [1999 / 100,          '19.99'],
    [1 / 10,              '0.1'],
    [0.1 + 0.2,           '0.30000000000000004'],
    [-25 / 10,            '-2.5'],
    [123456789.125 * 1,   '123456789.125'],
    [123 / 1000000,       '0.000123'],
    [1 / 3,               '0.3333333333333333'],
    [2 / 3 * 1000,        '666.6666666666666'],
);

# NUMERIC as the database writes it: trailing zeros of its scale dropped.
sub decimal_text {
    my ($text) = @_;
    return $text unless defined $text && $text =~ /\./;
    $text =~ s/0+$//;
    $text =~ s/\.$//;
    return $text;
}

for my $be (@backends) {
    subtest $be->{name} => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do('CREATE TABLE tav_exact (k INTEGER, n NUMERIC(30,20), d DOUBLE PRECISION, '
            . 'v VARCHAR(40))');
        my $insert = $db->prepare('INSERT INTO tav_exact VALUES (?, ?, ?, ?)');
        for my $k (0 .. $#CASES) {
            my $x = $CASES[$k][0];
            $insert->execute($k, $x, $x, $x);
        }
        $db->do('INSERT INTO tav_exact VALUES (?, ?, ?, ?)', 100 + $_, ($CASES[$_][0]) x 3)
            for 0 .. $#CASES;
        my %got = map { $_->[0] => $_ } @{ $db->query('SELECT k, n, d, v FROM tav_exact')->arrays };
        for my $k (0 .. $#CASES) {
            my ($x, $text) = @{ $CASES[$k] };
            for my $how ([prepared => $k], [do => 100 + $k]) {
                my $row = $got{ $how->[1] } // [];
                is($row->[3], $text, "$how->[0]: $text into VARCHAR");
                if ($be->{name} eq 'sqlite') {
                    my $exact = sprintf '%.17g', $x;
                    is($db->query("SELECT COUNT(*) FROM tav_exact WHERE k = ? AND n = $exact "
                        . "AND d = $exact", $how->[1])->array->[0], 1,
                        "$how->[0]: $text into NUMERIC and DOUBLE is the same double");
                    next;
                }
                is(decimal_text($row->[1]), $text, "$how->[0]: $text into NUMERIC");
                ok(defined $row->[2] && $row->[2] == $x, "$how->[0]: $text into DOUBLE reads as the same double")
                    or diag("got " . ($row->[2] // 'NULL'));
            }
            if ($be->{name} eq 'sqlite') {
                my $exact = sprintf '%.17g', 2 * $x;
                is($db->query("SELECT ? * 2 = $exact", $x)->array->[0], 1, "$text in SELECT ? * 2");
                next;
            }
            my $twice = eval { $db->query('SELECT ? * 2', $x)->array->[0] };
            ok(defined $twice && $twice == 2 * $x, "$text in SELECT ? * 2")
                or diag($@ || "got " . ($twice // 'NULL'));
        }
        # Integers, texts and NULL beside floats go as before.
        my $row = $db->query('SELECT ? + 1, ?, ?', 41, '1.50', undef)->array;
        is_deeply([@$row], [42, '1.50', undef], 'integers, texts and NULL as they are');
        $db->do('DROP TABLE tav_exact');
    };
}

done_testing();
