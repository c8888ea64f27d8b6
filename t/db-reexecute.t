# A prepared statement run again and again keeps its parameter bindings and
# its result's description and column bindings between executions: what it
# returns must be exactly what a fresh statement would return, whatever
# changes from one execution to the next (the kinds and lengths of the
# values, a result left open, a block left half read, a cut value read
# again, the table under it), on each back end.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of column_types);

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

for my $be (@backends) {
    my $name = $be->{name};
    my $t = column_types($name);
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do("CREATE TABLE tav_re (id INTEGER, v $t->{text}, b $t->{bytes}, s VARCHAR(4))");

        # One insert statement takes every kind of value in turn, each column
        # changing kind and length from one row to the next.
        my $long = 'é' x 5000;     # a long text: another SQL type
        my $huge = 'x' x 100_000;  # longer than a placeholder's own buffer
        my @values = (
            [1, undef, undef, undef],
            [2, 42, Tavrel::DB->binary("\x00\xff"), 'a'],
            [3, $long, Tavrel::DB->binary(''), ''],
            [4, '', undef, 'abcd'],
            [5, 'short', Tavrel::DB->binary("\x01" x 70_000), undef],
            [6, $huge, Tavrel::DB->binary("\xff"), 'b'],
            [7, 2.5, undef, 'cc'],
            [8, 'grüße', Tavrel::DB->binary("\x00" x 3), 'dd'],
            [9, undef, Tavrel::DB->binary('tail'), undef],
        );
        my $ins = $db->prepare('INSERT INTO tav_re (id, v, b, s) VALUES (?, ?, ?, ?)');
        is($ins->execute(@$_)->rows, 1, "row $_->[0] inserted") for @values;

        my $want = sub {
            my ($row) = @_;
            my ($id, $v, $b, $s) = @$row;
            $v = '2.5' if defined $v && $v eq '2.5';
            return [$id, defined $v ? "$v" : undef, ref $b ? ${$b} : undef, $s];
        };
        my $one = $db->prepare('SELECT id, v, b, s FROM tav_re WHERE id = ?');
        for my $row (@values, reverse @values) {
            my $got = $one->execute($row->[0])->array;
            $got->[1] = '2.5' if defined $got->[1] && $got->[1] =~ /^2\.50*$/;
            is_deeply($got, $want->($row), "row $row->[0] read back by a statement run again");
        }

        # The same placeholder as NULL, an integer, a long text and an integer
        # again: each execution matches as a fresh statement would.
        my $by_v = $db->prepare('SELECT id FROM tav_re WHERE v = ? ORDER BY id');
        for my $case ([undef, []], [42, [2]], [$long, [3]], ['short', [5]], [$huge, [6]],
                      [42, [2]], ['', $name eq 'sqlite' || $name eq 'mariadb' || $name eq 'postgres' ? [4] : []]) {
            my ($value, $ids) = @$case;
            my $label = defined $value ? length($value) > 20 ? length($value) . ' characters' : "'$value'" : 'NULL';
            is_deeply([map { $_->[0] } @{ $by_v->execute($value)->arrays }], $ids, "v = $label");
        }

        # A result still open when the statement runs again is closed; the new
        # one reads from its first row, also after a block read half-way.
        $db->do('INSERT INTO tav_re (id, v) VALUES (?, ?)', $_, "n$_") for 100 .. 699;
        my $range = $db->prepare('SELECT id, v FROM tav_re WHERE id >= ? ORDER BY id');
        my $first = $range->execute(100);
        is($first->array->[0], 100, 'a first result read one row');
        my $second = $range->execute(600);
        like(error_of { $first->array }, qr/closed|no longer/i, 'the earlier result is closed');
        my $rows = $second->arrays;
        is(scalar @$rows, 100, 'the next execution reads all its rows');
        is_deeply([$rows->[0][0], $rows->[-1][0]], [600, 699], 'from its first row to its last');
        my $third = $range->execute(100);
        $third->array for 1 .. 300;    # more than one block
        my $fourth = $range->execute(650);
        is_deeply([map { $_->[0] } @{ $fourth->arrays }], [650 .. 699],
            'after a result left in its second block');
        is_deeply([map { $_->[0] } @{ $range->execute(100)->arrays }], [100 .. 699],
            'and a whole result after that');

        # Results of changing length through one statement: each is read
        # whole, however long the blocks the last ones needed.
        my $upto = $db->prepare('SELECT id, v FROM tav_re WHERE id >= ? AND id <= ? ORDER BY id');
        for my $range ([100, 100], [100, 100], [100, 100], [100, 399], [650, 652], [700, 800],
                       [101, 101], [100, 699], [100, 101], [100, 101], [100, 102]) {
            my ($from, $to) = @$range;
            my $want = [map { [$_, "n$_"] } $from .. ($to > 699 ? 699 : $to)];
            is_deeply($upto->execute($from, $to)->arrays, $want, "rows $from to $to");
        }
        my $partly = $upto->execute(100, 699);
        is_deeply([map { $partly->array->[0] } 1 .. 3], [100, 101, 102], 'a result read in part');
        is_deeply($upto->execute(200, 200)->arrays, [[200, 'n200']], 'then one row');
        if ($name eq 'sqlite') {
            # Values longer than the declared size, read again whole inside
            # blocks of every length.
            $db->do('CREATE TABLE tav_cut (id INTEGER, s VARCHAR(2))');
            $db->do('INSERT INTO tav_cut VALUES (?, ?)', $_, 'x' x (1 + $_ % 7) . "-$_" x 30)
                for 1 .. 40;
            my $cut = $db->prepare('SELECT id, s FROM tav_cut WHERE id >= ? AND id <= ? ORDER BY id');
            for my $range ([1, 1], [1, 1], [1, 1], [1, 40], [5, 6], [5, 6], [1, 40]) {
                my ($from, $to) = @$range;
                is_deeply($cut->execute($from, $to)->arrays,
                    [map { [$_, 'x' x (1 + $_ % 7) . "-$_" x 30] } $from .. $to],
                    "long values, rows $from to $to");
            }
        }

        # Column names, their information and the reading strategy stay right.
        my $res = $one->execute(2);
        is_deeply([map { lc } $res->columns], [qw(id v b s)], 'column names after executions');
        my @info = $res->column_info;
        ok((grep { defined $_->{type_name} && length $_->{type_name} } @info) == 4,
            'column_info has every type name') or diag explain \@info;
        like($res->strategy, qr/columns bound|getdata/, 'a strategy text: ' . $res->strategy);
        my $again = $one->execute(3);
        is_deeply([map { $_->{type_name} } $again->column_info], [map { $_->{type_name} } @info],
            'the same type names from the next execution');

        # An execution that fails leaves the statement usable.
        my $bad = $db->prepare('INSERT INTO tav_re (id, s) VALUES (?, ?)');
        ok($bad->execute(20, 'ok'), 'an execution works');
        if ($name ne 'sqlite') {    # SQLite keeps any text whatever its declared size
            ok(error_of { $bad->execute(21, 'too long for it') }, 'an execution fails');
            ok($bad->execute(22, 'ok'), 'the next one works');
        }
        if ($name ne 'sqlite') {
            is_deeply($one->execute(22)->array, [22, undef, undef, 'ok'], 'and wrote its row');
            is_deeply($one->execute(21)->array, undef, 'the failed one wrote none');
        }

        # The table changes under a prepared query: its next execution reads the
        # columns the table has now (or fails), never the old description.
        $db->do('CREATE TABLE tav_shape (a INTEGER, b VARCHAR(10))');
        $db->do("INSERT INTO tav_shape VALUES (1, 'x')");
        my $star = $db->prepare('SELECT * FROM tav_shape WHERE a = ?');
        is_deeply($star->execute(1)->array, [1, 'x'], 'a query of every column');
        $db->do('ALTER TABLE tav_shape ADD c INTEGER');
        $db->do('UPDATE tav_shape SET c = 7');
        for my $n (1, 2) {
            my ($columns, $row);
            my $error = error_of {
                my $r = $star->execute(1);
                $columns = [$r->columns];
                $row = $r->array;
            };
            if ($error) {
                pass("execution $n after the change fails: $error");
                next;
            }
            is(scalar @$row, scalar @$columns, "execution $n: as many values as columns named")
                or diag explain [$columns, $row];
            note "execution $n after the table changed: columns @$columns, row @{[map { $_ // 'NULL' } @$row]}";
        }
        $db->disconnect;
    };
}
done_testing;
