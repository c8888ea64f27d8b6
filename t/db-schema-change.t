# A statement that changes tables (ALTER, DROP and CREATE again) run on a
# connection, whichever way it runs there (do, query, a prepared statement's
# execute or execute_many), has the statements prepared before it prepared
# again before their next execution: the kept statements of query and do,
# and the script's own prepared ones, read the columns the table has now.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of);

my @backends;
BEGIN { @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb)) }
use Tavrel::DB;

# How the change runs.
my %run = (
    do           => sub { $_[0]->do($_[1]) },
    query        => sub { $_[0]->query($_[1])->finish },
    execute      => sub { $_[0]->prepare($_[1])->execute->finish },
    execute_many => sub { $_[0]->prepare($_[1])->execute_many([[]]) },
);

# What changes: the statements, and the columns and row the table then has.
my @changes = (
    ['ADD COLUMN', sub { ["ALTER TABLE $_[0] ADD w INTEGER", "UPDATE $_[0] SET w = 7"] },
        [qw(id v w)], [1, 'a', 7]],
    ['DROP and CREATE', sub {
        ["DROP TABLE $_[0]", "CREATE TABLE $_[0] (id INTEGER, x INTEGER, y VARCHAR(5), z INTEGER)",
            "INSERT INTO $_[0] VALUES (1, 2, 'b', 3)"] },
        [qw(id x y z)], [1, 2, 'b', 3]],
);

for my $be (@backends) {
    my $name = $be->{name};
    my $n = 0;
    for my $how (sort keys %run) {
        for my $change (@changes) {
            my ($what, $statements, $columns, $row) = @$change;
            subtest "$name: $what through $how" => sub {
                my $db = Tavrel::DB->connect($be->{connstr});
                my $T = 'tav_ddl' . ++$n;
                $db->do("DROP TABLE IF EXISTS $T");
                $db->do("CREATE TABLE $T (id INTEGER, v VARCHAR(5))");
                $db->do("INSERT INTO $T VALUES (1, 'a')");
                my $star = "SELECT * FROM $T WHERE id = ?";
                my $mine = $db->prepare($star);
                for my $r ($db->query($star, 1), $mine->execute(1)) {
                    is_deeply($r->array, [1, 'a'], 'before: two columns');
                    $r->finish;
                }
                my @sql = @{ $statements->($T) };
                is(error_of { $run{$how}->($db, shift @sql) }, undef, "$what through $how");
                $db->do($_) for @sql;
                my %got;
                my $error = error_of {
                    for my $by (['kept', sub { $db->query($star, 1) }],
                        ['prepared', sub { $mine->execute(1) }]) {
                        my $r = $by->[1]->();
                        $got{$by->[0]} = [[map { lc } $r->columns], $r->array];
                    }
                };
                is($error, undef, 'both run after the change');
                is_deeply($got{$_}, [$columns, $row], "the $_ statement reads the columns now")
                    or diag explain $got{$_} for qw(kept prepared);
                $db->do("DROP TABLE $T");
                $db->disconnect;
            };
        }
    }
}
done_testing;
