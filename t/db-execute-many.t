# $st->execute_many sends many rows through one prepared statement: as
# parameter arrays in chunks, or row by row where arrays are unsafe (forced
# here with bulk => ...). Both ways must store the same values (NULLs,
# integers, texts and floats down one column, long values), count the rows
# they touch, name the failing row with its own diagnostics, and with
# autocommit on leave all rows or none.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of);

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

my %TEXT = (sqlite => 'TEXT', postgres => 'TEXT', mariadb => 'MEDIUMTEXT');

# 2,500 rows: a mixed column (integer, text, float, NULL, long text,
# characters), floats, NULLs.
my @ROWS = map {
    my $i = $_;
    my $v = ($i % 5 == 0) ? $i
        : ($i % 5 == 1) ? "text $i"
        : ($i % 5 == 2) ? $i / 4
        : ($i % 5 == 3) ? undef
        : ($i % 50 == 4) ? ('x' x 9000) . $i
        : "é€$i";
    [$i, $v, $i % 7 ? $i / 8 : undef];
} 1 .. 2500;

sub expected_text {
    my ($v) = @_;
    return undef unless defined $v;
    return "$v";
}

for my $be (@backends) {
    subtest $be->{name} => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do("CREATE TABLE tav_many (id INTEGER NOT NULL PRIMARY KEY, v $TEXT{$be->{name}}, "
            . "r DOUBLE PRECISION)");
        my $insert = $db->prepare('INSERT INTO tav_many VALUES (?, ?, ?)');
        my %stored;
        for my $bulk (qw(arrays rows auto)) {
            $db->do('DELETE FROM tav_many');
            my $n = $insert->execute_many(\@ROWS, { bulk => $bulk, chunk => 700 });
            is($n, scalar @ROWS, "$bulk: returns the rows inserted");
            my $got = $db->query('SELECT id, v, r FROM tav_many ORDER BY id')->arrays;
            is(scalar @$got, scalar @ROWS, "$bulk: every row is there");
            my $bad = 0;
            for my $k (0 .. $#ROWS) {
                my ($want, $row) = ($ROWS[$k], $got->[$k] // []);
                my $wv = expected_text($want->[1]);
                next if $row->[0] == $want->[0]
                    && (defined $wv ? defined $row->[1] && $row->[1] eq $wv : !defined $row->[1])
                    && (defined $want->[2] ? defined $row->[2] && $row->[2] == $want->[2]
                                           : !defined $row->[2]);
                diag("$bulk: row $want->[0] differs: " . join('|', map { $_ // 'NULL' } @$row))
                    if $bad++ < 3;
            }
            is($bad, 0, "$bulk: every value as given (mixed kinds, NULLs, long values)");
            $stored{$bulk} = $got;
        }
        is_deeply($stored{rows}, $stored{arrays}, 'arrays and rows store the same');

        # From a code reference, streamed; rows touched by an UPDATE.
        $db->do('DELETE FROM tav_many');
        my $i = 0;
        is($insert->execute_many(sub { $i < 1234 ? [++$i, "s$i", undef] : undef }), 1234,
            'a code reference streams its rows');
        my $update = $db->prepare('UPDATE tav_many SET v = ? WHERE id = ?');
        for my $bulk (qw(arrays rows)) {
            my @ids = ((1 .. 5), 5000, 5001, (6 .. 10));
            is($update->execute_many([map { ["u$_", $_] } @ids], { bulk => $bulk }), 10,
                "$bulk: an UPDATE counts the rows it touched (none for two of them)");
        }

        # A failing row in the middle of a chunk: named, with its own
        # diagnostics; with autocommit on nothing stays.
        for my $bulk (qw(arrays rows)) {
            $db->do('DELETE FROM tav_many');
            $db->do('INSERT INTO tav_many VALUES (?, ?, ?)', 9999, 'there', undef);
            my @rows = map { [$_, "f$_", undef] } 1 .. 30;
            $rows[16][0] = 9999;    # row 17, in the second chunk of 10
            my $e = error_of { $insert->execute_many(\@rows, { bulk => $bulk, chunk => 10 }) };
            isa_ok($e, 'Tavrel::DB::Error', "$bulk: the failure");
            is($e && $e->row, 17, "$bulk: the error names row 17");
            like($e && $e->message, qr/9999|unique|duplicate/i, "$bulk: with the driver's diagnostics");
            like("$e", qr/in row 17 of execute_many/, "$bulk: its text names the row");
            is($db->query('SELECT COUNT(*) FROM tav_many')->array->[0], 1,
                "$bulk: no row of the call stays");
            is($db->autocommit, 1, "$bulk: autocommit is back on");
        }
        is(error_of { $insert->execute_many([[1, 'a', undef], [1, 'b', undef]]) }->row, 2,
            'the same in a chunk of two rows (auto)');

        # In a transaction of the script's: its rows go with its commit.
        $db->do('DELETE FROM tav_many');
        $db->begin;
        $insert->execute_many([map { [$_, 'in', undef] } 1 .. 50]);
        $db->rollback;
        is($db->query('SELECT COUNT(*) FROM tav_many')->array->[0], 0,
            'inside begin, a rollback takes the rows back');

        # A die in the row source: the call's rows go, autocommit comes back.
        $i = 0;
        my $e = error_of {
            $insert->execute_many(sub { die "source broke\n" if ++$i > 25; [$i, 'd', undef] },
                { chunk => 10 });
        };
        is($e, "source broke\n", 'the source\'s die comes through as it is');
        is($db->query('SELECT COUNT(*) FROM tav_many')->array->[0], 0,
            'the rows sent before the die are rolled back');
        is($db->autocommit, 1, 'autocommit is back on after the die');

        # Rows that are not rows.
        my @bad = (
            [[[1, 'a', undef], 'not a row'], qr/row 2 is not an array reference/, 2, 'HY000'],
            [[[1, 'a', undef], [2, 'b']], qr/wrong number of values in row 2/, 2, '07002'],
            [[[1, [], undef]], qr/value 2 is a reference/, 1, 'HY000'],
        );
        for my $case (@bad) {
            my ($rows, $text, $row, $state) = @$case;
            my $e = error_of { $insert->execute_many($rows) };
            like($e && $e->message, $text, "refused: $text");
            is($e && $e->row, $row, "... naming row $row");
            is($e && $e->state, $state, "... state $state");
        }
        like(error_of { $insert->execute_many([], { bulk => 'fast' }) }, qr/bulk must be one of/,
            'an unknown bulk mode dies');
        like(error_of { $insert->execute_many([], { size => 3 }) }, qr/not size/, 'an unknown option dies');
        like(error_of { $insert->execute_many('rows') }, qr/array reference of rows or a code/,
            'a source that is no rows dies');
        is($insert->execute_many([]), 0, 'no rows: 0');

        # A text with a NUL byte: refused with its row where the driver would
        # cut it (SQLite, PostgreSQL), whole where it keeps it (MariaDB).
        for my $bulk (qw(arrays rows)) {
            $db->do('DELETE FROM tav_many');
            my $e = error_of {
                $insert->execute_many([[1, 'a', undef], [2, 'b', undef], [3, "c\0d", undef]],
                    { bulk => $bulk });
            };
            if ($be->{name} eq 'mariadb') {
                is($e, undef, "$bulk: a NUL byte in a text goes on MariaDB");
                is($db->query('SELECT v FROM tav_many WHERE id = 3')->array->[0], "c\0d",
                    "$bulk: ... whole");
            } else {
                is($e && $e->state, '22021', "$bulk: a NUL byte in a text dies with 22021");
                is($e && $e->row, 3, "$bulk: ... naming row 3");
            }
        }

        # The statement cannot run again from inside its own call.
        $e = error_of { $insert->execute_many(sub { $insert->execute(1, 'x', undef); undef }) };
        is($e && $e->state, 'HY010', 'execute inside its own execute_many dies with HY010');
        $db->do('DROP TABLE tav_many');
    };
}

done_testing();
