# query and do keep the statements they prepare, per connection, and run
# the same text again without preparing it: a statement read by an open
# result is never handed out twice, and one the server no longer knows, or
# whose table changed, is prepared again without the script seeing it. The
# same results as with no statement kept (statement_cache => 0), on each
# back end.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of);

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

sub ids { [map { $_->[0] } @{ $_[0]->arrays }] }

for my $be (@backends) {
    my $name = $be->{name};
    for my $size (32, 0, 1) {
        subtest "$name, statement_cache => $size" => sub {
            my $db = Tavrel::DB->connect($be->{connstr}, statement_cache => $size);
            my $T = "tav_cache$size";
            $db->do("CREATE TABLE $T (id INTEGER PRIMARY KEY, v VARCHAR(20))");
            is($db->do("INSERT INTO $T VALUES (?, ?)", $_, "v$_"), 1, "insert $_") for 1 .. 5;
            my $other = Tavrel::DB->connect($be->{connstr});
            my $sql = "SELECT id, v FROM $T WHERE id >= ? ORDER BY id";

            # Two results of one text open at once read their own rows.
            my $r1 = $db->query($sql, 2);
            my $r2 = $db->query($sql, 4);
            is($r1->array->[0], 2, 'the first result reads its first row');
            is_deeply(ids($r2), [4, 5], 'a second result of the text, open beside it');
            is_deeply(ids($r1), [3, 4, 5], 'the first result reads on');
            undef $r1;
            undef $r2;

            # The text again and again, inside the loop of its own result too.
            my @seen;
            my $outer = $db->query($sql, 3);
            while (my $row = $outer->array) {
                push @seen, [$row->[0], ids($db->query($sql, $row->[0]))];
            }
            is_deeply(\@seen, [[3, [3, 4, 5]], [4, [4, 5]], [5, [5]]],
                'the text run inside the loop reading its result');
            my $r = $db->query($sql, 1);
            $r->finish;
            is_deeply(ids($db->query($sql, 5)), [5], 'after a result finished');

            # Values of other kinds through the same kept text.
            is_deeply(ids($db->query("SELECT id FROM $T WHERE v = ?", $_->[0])), $_->[1],
                'v = ' . ($_->[0] // 'NULL')) for ['v2', [2]], [undef, []], ['v3', [3]], [7, []];

            # A failing execution leaves the kept statement usable.
            my $insert = "INSERT INTO $T VALUES (?, ?)";
            ok(error_of { $db->do($insert, 1, 'again') }, 'a duplicate key fails');
            is($db->do($insert, 6, 'v6'), 1, 'the same text then inserts');
            is($db->do("UPDATE $T SET v = ? WHERE id = ?", 'x', 99), 0, 'no row touched');

            # The table changes on this connection: the next query reads the
            # columns it has now.
            my $star = "SELECT * FROM $T WHERE id = ?";
            is_deeply($db->query($star, 2)->array, [2, 'v2'], 'every column');
            $db->do("ALTER TABLE $T ADD w INTEGER");
            $db->do("UPDATE $T SET w = id * 10");
            my $after = $db->query($star, 2);
            is(scalar(my @c = $after->columns), 3, 'after ALTER TABLE on the connection: 3 columns');
            is_deeply($after->array, [2, 'v2', 20], 'and their values');

            # ... and on another connection: prepared again when the driver
            # says the statement no longer fits (SQLite's driver reads the
            # old columns once first).
            $other->do("ALTER TABLE $T ADD z INTEGER");
            $other->do("UPDATE $T SET z = 1");
            my @rows;
            for my $n (1 .. 2) {
                my $error = error_of { push @rows, $db->query($star, 3)->array };
                is($error, undef, "query $n after ALTER TABLE on another connection");
            }
            is_deeply($rows[-1], [3, 'v3', 30, 1], 'the columns the table has now')
                or diag explain \@rows;
            my $st = $db->prepare("SELECT id, v FROM $T WHERE id = ?");
            is_deeply($st->execute(4)->array, [4, 'v4'], 'a prepared statement');
            $other->do("ALTER TABLE $T ADD y INTEGER");
            $st = $db->prepare("SELECT * FROM $T WHERE id = ?");
            $st->execute(4)->array;
            $other->do("ALTER TABLE $T DROP y") if $name ne 'sqlite';
            my $error = error_of { push @rows, $st->execute(4)->array for 1, 2 };
            is($error, undef, 'a prepared statement whose table changed runs again');

            if ($name eq 'postgres') {
                # Prepared statements dropped on the server.
                for my $drop ('DEALLOCATE ALL', 'DISCARD ALL') {
                    is_deeply(ids($db->query($sql, 5)), [5, 6], "before $drop");
                    $db->do($drop);
                    is_deeply(ids($db->query($sql, 5)), [5, 6], "after $drop");
                }
                # Dropped in a transaction: prepared again inside it.
                $db->begin;
                $db->query($sql, 5)->arrays;
                $db->do('DEALLOCATE ALL');
                is_deeply(ids($db->query($sql, 4)), [4, 5, 6], 'after DEALLOCATE ALL in a transaction');
                $db->do($insert, 7, 'v7');
                $db->commit;
                is_deeply(ids($db->query($sql, 7)), [7], 'the transaction went on and committed');
            }

            # After disconnect the kept statements are closed with the rest.
            $db->disconnect;
            like(error_of { $db->query($sql, 1) }, qr/08003|closed/i, 'closed after disconnect');
            $other->disconnect;
        };
    }
}

like(error_of { Tavrel::DB->connect(TavrelTest::DSN, statement_cache => $_) },
    qr/statement_cache/, "statement_cache => '$_' dies") for '-1', 'many', '2.5';
done_testing;
