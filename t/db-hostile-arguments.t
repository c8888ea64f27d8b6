# Arguments a hostile or careless script hands to Tavrel::DB, on each back
# end: ties and overloaded objects that rewrite other arguments while they
# are read, NUL bytes in SQL texts, catalog names and text values,
# references as values, objects blessed into Tavrel::DB::Binary by hand,
# more than 32,767 placeholders, a misspelt tables option. Each is read
# once and either goes whole or dies before anything runs.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN {
    # Servers are started before the module loads: the driver manager reads
    # the ODBC configuration once.
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel::DB;

# A value whose string conversion runs code: it counts its runs and
# calls `side` first (which may rewrite another argument).
package Sneaky {
    use overload '""' => sub { my $s = shift; $s->{runs}++; $s->{side}->() if $s->{side}; $s->{text} },
        fallback => 1;
    sub new { my ($class, %a) = @_; return bless { runs => 0, %a }, $class }
}

# A tied scalar: FETCH counts its runs, calls `side`, gives `value`.
package Fetcher {
    sub TIESCALAR { my ($class, %a) = @_; return bless { runs => 0, %a }, $class }
    sub FETCH {
        my $s = shift;
        $s->{runs}++;
        $s->{side}->() if $s->{side};
        return ref $s->{value} eq 'CODE' ? $s->{value}->() : $s->{value};
    }
    sub STORE { }
}

package Plain { sub new { bless {}, shift } }

package main;

# Per back end: types of a text column and of a bytes column.
my %TYPES = (
    sqlite   => { text => 'TEXT',     bytes => 'BLOB' },
    postgres => { text => 'TEXT',     bytes => 'BYTEA' },
    mariadb  => { text => 'LONGTEXT', bytes => 'LONGBLOB' },
);
# Whether a text value with a NUL byte can go whole: the SQLite driver
# reads a text only up to its first NUL, psqlODBC cuts it there (and a
# PostgreSQL text cannot hold one); MariaDB keeps it.
my %NUL_TEXT_WHOLE = (sqlite => 0, postgres => 0, mariadb => 1);

sub caught (&) {
    my ($code) = @_;
    return eval { $code->(); 1 } ? undef : ($@ // 'unknown error');
}

# Checks that $e is a Tavrel::DB::Error with this state and a message
# matching the pattern.
sub error_like {
    my ($e, $state, $message, $name) = @_;
    unless (ref $e && eval { $e->isa('Tavrel::DB::Error') }) {
        fail($name);
        diag(defined $e ? "died with: $e" : 'it did not die');
        return;
    }
    ok($e->state eq $state && $e->message =~ $message, $name)
        or diag('got: ' . $e->state . ': ' . $e->message);
}

# Fills freed small buffers again, so that a pointer left into one reads
# something else rather than the old bytes.
sub churn { my @junk = map { 'Z' x 24 } 1 .. 200; return }

for my $be (@backends) {
    my $name = $be->{name};
    my $types = $TYPES{$name};
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        my $fresh = sub {
            my ($table) = @_;
            eval { $db->do("DROP TABLE $table") };
            $db->do("CREATE TABLE $table (id INTEGER, a $types->{text}, b $types->{text})");
        };
        my $rows = sub {
            my ($table) = @_;
            return $db->query("SELECT id, a, b FROM $table ORDER BY id")->arrays;
        };

        subtest 'every argument is read once, before any is pointed into' => sub {
            $fresh->('tav_args');
            my $long = 'long value ' x 40;
            # Each case: what runs the call, given an argument list whose
            # last element rewrites an earlier one when read.
            my @calls = (
                [do => sub { $db->do('INSERT INTO tav_args VALUES (?, ?, ?)', @_) }],
                [prepared => sub { $db->prepare('INSERT INTO tav_args VALUES (?, ?, ?)')->execute(@_) }],
                [query => sub { $db->query('INSERT INTO tav_args VALUES (?, ?, ?)', @_) }],
            );
            my $id = 0;
            for my $call (@calls) {
                my ($how, $run) = @$call;
                $id++;
                my $x = lc 'SHORT';    # a buffer of its own, freed when rewritten
                my $obj = Sneaky->new(text => "object $id", side => sub { $x = $long; churn() });
                $run->($id, $x, $obj);
                is_deeply($rows->('tav_args')->[-1], [$id, 'short', "object $id"],
                    "$how: an overloaded object rewriting an earlier value: both as they were read");
                is($obj->{runs}, 1, "$how: its string conversion ran once");

                $id++;
                my $y = lc 'BEFORE';
                tie my $t, 'Fetcher', value => "fetched $id", side => sub { $y = $long; churn() };
                $run->($id, $y, $t);
                is_deeply($rows->('tav_args')->[-1], [$id, 'before', "fetched $id"],
                    "$how: a tied value rewriting an earlier value: both as they were read");
                is((tied $t)->{runs}, 1, "$how: its FETCH ran once");
            }

            # The SQL text itself rewritten by a later argument's FETCH.
            my $sql = join ' ', 'INSERT INTO', 'tav_args VALUES (?, ?, ?)';
            tie my $t, 'Fetcher', value => 'fetched', side => sub { $sql = "SELECT $long"; churn() };
            $db->do($sql, 100, 'sql', $t);
            is_deeply($rows->('tav_args')->[-1], [100, 'sql', 'fetched'],
                'a tied value rewriting the SQL text: the text as it was read runs');
            is((tied $t)->{runs}, 1, 'its FETCH ran once');

            # The SQL text tied, and an object as the SQL text.
            tie my $tsql, 'Fetcher', value => 'INSERT INTO tav_args VALUES (?, ?, ?)';
            $db->do($tsql, 101, 'tied', 'sql');
            is((tied $tsql)->{runs}, 1, 'a tied SQL text is fetched once');
            my $osql = Sneaky->new(text => 'INSERT INTO tav_args VALUES (?, ?, ?)');
            $db->do($osql, 102, 'object', 'sql');
            is($osql->{runs}, 1, 'an object as the SQL text is converted once');
            is(scalar(grep { $_->[0] >= 101 } @{ $rows->('tav_args') }), 2, 'both ran');

            # A catalog name from an object that rewrites an earlier one.
            my $table = Sneaky->new(text => 'tav_args', side => sub { churn() });
            my $listed = $db->tables(table => $table, type => 'TABLE')->arrays;
            is_deeply([map { lc $_->[2] } @$listed], ['tav_args'], 'tables with an object as the name');
            is($table->{runs}, 1, 'its string conversion ran once');
        };

        subtest 'NUL bytes in SQL texts and catalog names' => sub {
            $fresh->('tav_nul');
            $db->do('INSERT INTO tav_nul VALUES (?, ?, ?)', $_, "a$_", 'b') for 1 .. 3;
            my @cases = (
                [do => sub { $db->do("DELETE FROM tav_nul\0 WHERE id = 1") },
                    qr/^the SQL text holds a NUL byte \(at byte 19\)/],
                ['do with values' => sub { $db->do("DELETE FROM tav_nul WHERE id = ?\0 OR 1 = 1", 1) },
                    qr/^the SQL text holds a NUL byte/],
                [query => sub { $db->query("SELECT id FROM tav_nul\0 WHERE id = 1") },
                    qr/^the SQL text holds a NUL byte/],
                [prepare => sub { $db->prepare("DELETE FROM tav_nul\0 WHERE id = ?") },
                    qr/^the SQL text holds a NUL byte/],
                ['a trailing NUL' => sub { $db->do("DELETE FROM tav_nul\0") },
                    qr/^the SQL text holds a NUL byte/],
                ['tables: table' => sub { $db->tables(table => "tav_nul\0x") },
                    qr/^the table option holds a NUL byte \(at byte 7\)/],
                ['tables: catalog' => sub { $db->tables(catalog => "\0") },
                    qr/^the catalog option holds a NUL byte/],
                ['tables: schema' => sub { $db->tables(schema => "x\0") },
                    qr/^the schema option holds a NUL byte/],
                ['tables: type' => sub { $db->tables(type => "TABLE\0") },
                    qr/^the type option holds a NUL byte/],
            );
            for my $case (@cases) {
                my ($label, $code, $message) = @$case;
                error_like(caught { $code->() }, '22021', $message, "$label: refused");
            }
            is_deeply([map { $_->[0] } @{ $rows->('tav_nul') }], [1, 2, 3], 'no row was deleted');
        };

        subtest 'NUL bytes in text values' => sub {
            eval { $db->do('DROP TABLE tav_nulv') };
            $db->do("CREATE TABLE tav_nulv (id INTEGER, t $types->{text}, x $types->{bytes})");
            my $all = join '', map { chr } 0 .. 255;
            $db->begin;
            $db->do('INSERT INTO tav_nulv (id, t) VALUES (?, ?)', 1, 'kept');
            my @values = ([inner => "a\0b"], [only => "\0"], ['all 256 byte values' => $all]);
            my $id = 1;
            for my $case (@values) {
                my ($label, $text) = @$case;
                $id++;
                my $e = caught { $db->do('INSERT INTO tav_nulv (id, t) VALUES (?, ?)', $id, $text) };
                if ($NUL_TEXT_WHOLE{$name}) {
                    ok(!$e, "$label: inserted") or diag "$e";
                    my $got = $db->query('SELECT t FROM tav_nulv WHERE id = ?', $id)->array;
                    is($got && $got->[0], $text, "$label: comes back whole");
                } else {
                    error_like($e, '22021', qr/^value 2 holds a NUL byte.*Tavrel::DB->binary/,
                        "$label: refused, naming binary");
                }
                my $bin = caught {
                    $db->do('INSERT INTO tav_nulv (id, x) VALUES (?, ?)', 100 + $id, Tavrel::DB->binary($text))
                };
                ok(!$bin, "$label: as binary: inserted") or diag "$bin";
                my $got = $db->query('SELECT x FROM tav_nulv WHERE id = ?', 100 + $id)->array;
                ok($got && $got->[0] eq $text, "$label: as binary: comes back whole");
            }
            tie my $lazy, 'Fetcher', value => sub { Tavrel::DB->binary("lazy\0") };
            my $e = caught { $db->do('INSERT INTO tav_nulv (id, x) VALUES (?, ?)', 200, $lazy) };
            ok(!$e, 'binary can be called from a FETCH that a call runs') or diag "$e";
            is_deeply($db->query('SELECT x FROM tav_nulv WHERE id = 200')->array, ["lazy\0"],
                'and its bytes go');
            $db->commit;
            is_deeply($db->query('SELECT t FROM tav_nulv WHERE id = 1')->array, ['kept'],
                'the transaction around the refusals went on and was committed');
        };

        subtest 'references as values' => sub {
            $fresh->('tav_ref');
            my @cases = (
                [ARRAY => []], [HASH => {}], [CODE => sub { 1 }], [GLOB => \*STDOUT],
                [SCALAR => \'x'], [REF => \[]], ['object without overloading' => Plain->new],
            );
            for my $case (@cases) {
                my ($label, $ref) = @$case;
                error_like(caught { $db->do('INSERT INTO tav_ref VALUES (?, ?, ?)', 1, 'a', $ref) },
                    'HY000', qr/^value 3 is a reference \(\w+\) without string conversion/,
                    "$label: refused, naming its place");
                error_like(caught { $db->prepare('INSERT INTO tav_ref VALUES (?, ?, ?)')->execute($ref, 1, 2) },
                    'HY000', qr/^value 1 is a reference/, "$label: refused by execute too");
                error_like(caught { Tavrel::DB->binary($ref) }, 'HY000', qr/^binary takes bytes, not a reference/,
                    "$label: refused by binary");
            }
            error_like(caught { $db->do($cases[0][1]) }, 'HY000', qr/^the SQL text is a reference \(ARRAY\)/,
                'a reference as the SQL text');
            error_like(caught { $db->tables(table => {}) }, 'HY000', qr/^the table option is a reference/,
                'a reference as a catalog name');
            is_deeply($rows->('tav_ref'), [], 'nothing was inserted');

            my $obj = Sneaky->new(text => 'stringified');
            $db->do('INSERT INTO tav_ref VALUES (?, ?, ?)', 1, $obj, $obj);
            is_deeply($rows->('tav_ref'), [[1, 'stringified', 'stringified']],
                'an object with string overloading goes as its string');
            is($obj->{runs}, 2, 'converted once for each place it takes');
            is(${ Tavrel::DB->binary($obj) }, 'stringified', 'binary takes its string too');
            is($obj->{runs}, 3, 'converting it once');
        };

        subtest 'Tavrel::DB::Binary only as binary makes it' => sub {
            $fresh->('tav_fake');
            my @fakes = (
                [array => bless([], 'Tavrel::DB::Binary')],
                [hash => bless({}, 'Tavrel::DB::Binary')],
                [scalar => bless(\(my $s = 'bytes'), 'Tavrel::DB::Binary')],
                [subclass => bless(\(my $t = 'bytes'), 'Tavrel::DB::Binary::Mine')],
            );
            @Tavrel::DB::Binary::Mine::ISA = ('Tavrel::DB::Binary');
            for my $case (@fakes) {
                my ($label, $fake) = @$case;
                error_like(caught { $db->do('INSERT INTO tav_fake VALUES (?, ?, ?)', 1, $fake, 'x') },
                    'HY000', qr/^value 2 is blessed into Tavrel::DB::Binary but was not made by Tavrel::DB->binary/,
                    "blessed by hand over a $label: refused");
            }
            is_deeply($rows->('tav_fake'), [], 'nothing was inserted');
            my $bin = Tavrel::DB->binary('abc');
            ok(caught { $$bin = 'other' }, 'what binary makes cannot be changed');
            ok(!defined ${ Tavrel::DB->binary(undef) }, 'binary(undef) holds undef (NULL)');
        };

        subtest 'placeholder counts past 32,767; tables options' => sub {
            my $sql = 'SELECT 1 WHERE 1 IN (' . join(',', ('?') x 40_000) . ')';
            SKIP: {
                # MariaDB's driver sizes its parameter array in SQLPrepare from
                # a signed 16-bit count (valgrind: calloc of -25536 elements),
                # and such a statement then fails with HY001 whatever is done.
                skip 'the MariaDB driver cannot prepare more than 32,767 placeholders', 4
                    if $name eq 'mariadb';
                error_like(caught { $db->query($sql, 1) }, '07002',
                    qr/^wrong number of values: the statement has 40000 placeholders, 1 given/,
                    '40,000 placeholders are counted as such');
                error_like(caught { $db->prepare($sql)->execute((1) x 32_768, 2) }, '07002',
                    qr/the statement has 40000 placeholders, 32769 given/, 'and so are the values given');
                # psqlODBC corrupts its memory binding more than 32,767
                # values: refused before it is asked to.
                my $e = caught { is_deeply($db->query($sql, 1 .. 40_000)->arrays, [[1]], '40,000 values run') };
                if ($name eq 'postgres') {
                    error_like($e, 'HY000', qr/^the driver cannot take 40000 values in one statement \(at most 32767\)/,
                        '40,000 values are refused for psqlODBC');
                } elsif (TavrelTest::driver_manager() eq 'iodbc') {
                    # iODBC refuses a parameter number past 32,767 itself.
                    ok(ref $e && $e->state =~ /^(?:S1093|07009)$/ && $e->call eq 'SQLBindParameter',
                        'iODBC refuses the 32,768th value') or diag "$e";
                } else {
                    ok(!$e, 'and nothing died') or diag "$e";
                }
            }
            error_like(caught { $db->tables(tabel => 'x') }, 'HY000', qr/^unknown tables option 'tabel'/,
                'a misspelt tables option dies');
        };
        $db->disconnect;
    };
}
$_->{stop}->() for grep { $_->{stop} } @backends;
done_testing;
