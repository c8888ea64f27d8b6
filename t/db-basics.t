# Quick checks of Tavrel::DB on each back end the machine has: connect,
# do and query, placeholders, NULL, binary values, characters, errors with
# their state. The full suite of the object interface lives in t/db-*.t.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of column_types);

my @backends;
BEGIN {
    # Servers are started before the module loads: the driver manager reads
    # the ODBC configuration once.
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel::DB;

for my $be (@backends) {
    my $name = $be->{name};
    my $types = column_types($name);
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        isa_ok($db, 'Tavrel::DB');
        $db->do("CREATE TABLE tav_basic (id INTEGER, name VARCHAR(40), data $types->{bytes}, "
            . "note $types->{text})");

        my $bytes = join('', map { chr } 0 .. 255) x 300;    # longer than any first read
        my @rows = (
            [1, 'one', Tavrel::DB->binary($bytes), 'x' x 70_000],
            [2, undef, undef, undef],
            ['3', 'grüße ☺', Tavrel::DB->binary(''), ''],
        );
        is($db->do('INSERT INTO tav_basic VALUES (?, ?, ?, ?)', @$_), 1, "insert row $_->[0]")
            for @rows;

        my $res = $db->query(
            'SELECT id, name, data, note FROM tav_basic WHERE id >= ? ORDER BY id', 1);
        is_deeply([map { lc } $res->columns], [qw(id name data note)], 'column names');
        is(scalar $res->columns, 4, 'in scalar context, the number of columns');
        my $count = () = $res->columns;
        is($count, 4, 'in list context, every name');
        is(scalar $db->query('UPDATE tav_basic SET id = id WHERE id < 0')->columns, 0,
            'no columns for a statement without rows, counted');
        my $first = $res->array;
        is($first->[0], 1, 'integer placeholder matches');
        is($first->[2], $bytes, 'binary value comes back as the same bytes');
        is(length $first->[3], 70_000, 'a long text comes back whole');
        is_deeply($res->array, [2, undef, undef, undef], 'NULL is undef');
        my $third = $res->array;
        is($third->[1], 'grüße ☺', 'text comes back as characters');
        ok(utf8::is_utf8($third->[1]), 'decoded');
        is($third->[2], '', 'empty binary value');
        is($res->array, undef, 'undef at the end');

        is_deeply($db->query('SELECT name FROM tav_basic WHERE id = ?', '3')->arrays,
            [['grüße ☺']], 'numeric text placeholder against an integer column');
        utf8::upgrade(my $flagged = 'grüße ☺');
        is_deeply($db->query('SELECT id FROM tav_basic WHERE name = ?', $flagged)->arrays, [[3]],
            'a flagged text finds the row');
        is_deeply($db->query('SELECT id, name FROM tav_basic WHERE id < ? ORDER BY id', 3)->hashes,
            [{ id => 1, name => 'one' }, { id => 2, name => undef }],
            'hashes keyed by column name');
        is($db->do('UPDATE tav_basic SET name = ? WHERE id = ?', 'none', 99), 0,
            'an UPDATE that matches nothing counts 0');

        my $missing = { sqlite => 'HY000', postgres => '42P01', mariadb => '42S02' }->{$name};
        my @errors = (
            ['missing table', sub { $db->do('SELECT * FROM tav_no_such_table') },
             $missing, 'SQLExecDirect'],
            ['too few values',
             sub { $db->query('SELECT id FROM tav_basic WHERE id = ? AND name = ?', 1) },
             '07002', 'SQLExecute'],
            ['no values for a placeholder', sub { $db->do('SELECT ?') }, '07002', 'SQLExecute'],
        );
        for my $case (@errors) {
            my ($what, $code, $state, $call) = @$case;
            my $e = error_of { $code->() };
            isa_ok($e, 'Tavrel::DB::Error', $what);
            next unless ref $e;
            is($e->state, $state, "$what: state");
            is($e->call, $call, "$what: call");
            like("$e", qr/\A[^\n]+ \[state \Q$state\E\] \(\Q$call\E\) in "SELECT [^"\n]+" at \Q${\ __FILE__}\E line \d+\.\n\z/,
                "$what: one line, ended as croak ends it");
            ok(@{ $e->records } >= 1, "$what: records");
        }

        $db->disconnect;
        my $e = error_of { $db->query('SELECT 1') };
        is(ref $e && $e->state, '08003', 'used after disconnect');
    };
}
# A driver manager message that repeats the password: it is masked, as
# written and as the driver reads a braced value.
SKIP: {
    skip "iODBC's message for a driver it cannot load does not name the driver", 2
        if TavrelTest::driver_manager() eq 'iodbc';
    my $e = error_of { Tavrel::DB->connect('Driver={pw}}x};', password => 'pw}x') };
    like("$e", qr/'\*\*\*'/, 'the password is masked in the error');
    unlike("$e", qr/pw\}/, 'and appears nowhere in it');
}

$_->{stop}->() for @backends;
done_testing;
