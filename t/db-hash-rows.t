# Hash rows ($res->hash, $res->hashes) share one key per column across the
# rows of a result. Each row must still be a hash of its own, keyed exactly
# as a hash Perl builds from $res->columns and the row's values would be
# (the later of two columns of one name winning, a name decoded as
# characters keyed as characters), and a next result set keyed by its own
# names.
use strict;
use warnings;
use utf8;
use Test::More;
use Encode ();
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN {
    # Servers are started before the module loads: the driver manager reads
    # the ODBC configuration once.
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel::DB;

my %QUOTE = (sqlite => '"', postgres => '"', mariadb => '`');

# What a hash row must be: the hash Perl makes of the column names and the
# row's values, and the UTF-8 flag of each of its keys.
sub want_hash {
    my ($names, $values) = @_;
    my %want;
    @want{@$names} = @$values;
    return \%want;
}
sub key_flags { my ($h) = @_; [map { utf8::is_utf8($_) ? 1 : 0 } sort keys %$h] }

for my $be (@backends) {
    my $name = $be->{name};
    my $q = $QUOTE{$name};
    subtest $name => sub {
        for my $utf8 (1, 0) {
            my $db = Tavrel::DB->connect($be->{connstr}, utf8 => $utf8);
            my $sql_of = sub { $utf8 ? $_[0] : Encode::encode_utf8($_[0]) };
            my @cases = (
                ['plain names', "SELECT 1 AS a, 'x' AS b, NULL AS c"],
                ['two columns of one name', "SELECT 1 AS a, 2 AS a, 3 AS b"],
                ['names with characters',
                    "SELECT 1 AS ${q}caf\x{e9}$q, 2 AS $q\x{540d}$q, 3 AS ${q}z$q"],
                ['a name with characters twice',
                    "SELECT 1 AS $q\x{e9}$q, 2 AS $q\x{e9}$q"],
                ['many columns', 'SELECT ' . join(', ', map { "$_ AS c$_" } 1 .. 40)],
            );
            for my $case (@cases) {
                my ($label, $sql) = @$case;
                my $what = "utf8 => $utf8: $label";
                my $res = $db->query($sql_of->($sql));
                my @names = $res->columns;
                my $want = want_hash(\@names, $db->query($sql_of->($sql))->array);
                my $row = $res->hash;
                is_deeply($row, $want, "$what: hash");
                is_deeply(key_flags($row), key_flags($want), "$what: keys as Perl keys them");
                my $all = $db->query($sql_of->($sql))->hashes;
                is_deeply($all, [$want], "$what: hashes");
                is_deeply(key_flags($all->[0]), key_flags($want), "$what: hashes' keys");
            }
        }

        # Rows of one result are hashes of their own: changing, deleting or
        # adding a key of one leaves the next as read.
        my $db = Tavrel::DB->connect($be->{connstr});
        my $rows = 'SELECT 1 AS id, 10 AS v UNION ALL SELECT 2, 20 UNION ALL SELECT 3, 30';
        my $res = $db->query("SELECT id, v FROM ($rows) t ORDER BY id");
        my @kept;
        while (my $row = $res->hash) {
            push @kept, $row;
            $row->{id} = 'changed';
            delete $row->{v};
            $row->{extra} = 1;
        }
        is_deeply(\@kept, [({ id => 'changed', extra => 1 }) x 3], 'a loop keeps each row apart');
        my $all = $db->query("SELECT id, v FROM ($rows) t ORDER BY id")->hashes;
        delete $all->[0]{id};
        $all->[1]{v} = 'x';
        is_deeply($all, [{ v => 10 }, { id => 2, v => 'x' }, { id => 3, v => 30 }],
            'hashes are hashes of their own');

        # A next result set has its own names.
        if ($name eq 'postgres') {
            my $res = $db->query('SELECT 1 AS a, 2 AS b; SELECT 3 AS b, 4 AS c');
            is_deeply($res->hash, { a => 1, b => 2 }, 'first result set');
            ok($res->more, 'a second result set');
            is_deeply($res->hash, { b => 3, c => 4 }, 'keyed by its own names');
            ok(!$res->more, 'then no more');
            $res = $db->query('SELECT 1 AS a; SELECT 2 AS b');
            is_deeply($res->hashes, [{ a => 1 }], 'hashes of the first result set');
            ok($res->more, 'a second result set');
            is_deeply($res->hashes, [{ b => 2 }], 'hashes keyed by its own names');
        }
        $db->disconnect;
    };
}

done_testing;
