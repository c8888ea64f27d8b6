# Long values read with SQLGetData go straight into the scalars handed out
# ($res->array, $res->arrays) or bound ($res->fetch). A scalar that held a
# long value must read a short one, NULL, bytes with NUL in them,
# characters and a longer value right after it, in every order, and a value
# over max_value_bytes fails the read rather than arriving cut.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr);
use Tavrel::DB;

my $db = Tavrel::DB->connect(sqlite_connstr(), max_value_bytes => 300_000);
$db->do('CREATE TABLE longs (n INTEGER, t TEXT, b BLOB)');
my @values = (
    ['x' x 100_000, "\x00" x 9000], ['short', "\x00a\x00"], [undef, undef],
    ['é' x 30_000, "\xff" x 70_000], ['', ''], ['y' x 5000, "\x00" x 5000],
    ['z' x 250_000, 'b' x 250_000], ['q' x 4095, 'c' x 4096], [undef, "\x01" x 120_000],
    ['tail', 'end'],
);
my @rows = map { [$_, @{ $values[$_] }] } 0 .. $#values;
$db->do('INSERT INTO longs VALUES (?, ?, ?)', $_->[0], $_->[1],
    defined $_->[2] ? Tavrel::DB->binary($_->[2]) : undef) for @rows;
my $sql = 'SELECT n, t, b FROM longs ORDER BY n';

sub check {
    my ($what, $got) = @_;
    my $bad = 0;
    for my $i (0 .. $#rows) {
        my ($n, $t, $b) = @{ $got->[$i] // [] };
        my $want = $rows[$i];
        next if defined $n && $n == $want->[0]
            && (defined $t ? defined $want->[1] && $t eq $want->[1] : !defined $want->[1])
            && (defined $b ? defined $want->[2] && $b eq $want->[2] : !defined $want->[2])
            && !(defined $t && utf8::is_utf8($t) && $t !~ /[^\x00-\x7f]/)
            && !(defined $b && utf8::is_utf8($b));
        $bad++;
        diag "$what: row $i differs";
    }
    is($bad, 0, "$what: every value whole, in order");
    is(scalar @$got, scalar @rows, "$what: every row");
}

for my $fetch (qw(auto rows getdata)) {
    my $fdb = Tavrel::DB->connect(sqlite_connstr(), max_value_bytes => 300_000, fetch => $fetch);
    my $res = $fdb->query($sql);
    my @got;
    while (my $row = $res->array) { push @got, [@$row] }
    check("array loop, fetch $fetch", \@got);

    $res = $fdb->query($sql);
    @got = ();
    my ($n, $t, $b);
    $res->bind(\$n, \$t, \$b);
    push @got, [$n, $t, $b] while $res->fetch;
    check("bind and fetch, fetch $fetch", \@got);

    check("arrays, fetch $fetch", $fdb->query($sql)->arrays);

    # Kept rows: each its own scalars.
    $res = $fdb->query($sql);
    @got = ();
    while (my $row = $res->array) { push @got, $row }
    check("array loop keeping every row, fetch $fetch", \@got);
}

# Over the limit: the read fails, in both shapes, after long values.
my $small = Tavrel::DB->connect(sqlite_connstr(), max_value_bytes => 200_000);
for my $shape (qw(array fetch)) {
    my $res = $small->query($sql);
    my @bound;
    $res->bind(\(@bound[0 .. 2])) if $shape eq 'fetch';
    my ($read, $error) = (0, '');
    eval { $read++ while $shape eq 'array' ? $res->array : $res->fetch; 1 } or $error = "$@";
    is($read, 6, "$shape: the rows before the value over the limit are read");
    like($error, qr/max_value_bytes/, "$shape: the value over the limit fails the read");
}
my $all = eval { $small->query($sql)->arrays };
like($@, qr/max_value_bytes/, 'arrays: a value over the limit fails the read');
ok(!defined $all, 'arrays: and no rows come back');

done_testing;
