# Hash rows ($res->hash, $res->hashes) share one key per column across the
# rows of a result, and a hash loop fills the hash it handed out last again
# when the script let go of it. Each row must still be a hash of its own
# (one the script still sees, or changed, never shows it), keyed exactly
# as a hash Perl builds from $res->columns and the row's values would be
# (the later of two columns of one name winning, a name decoded as
# characters keyed as characters), and a next result set keyed by its own
# names.
use strict;
use warnings;
use utf8;
use Test::More;
use Encode ();
use Scalar::Util qw(refaddr weaken);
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
                ok(eval { $_ = 1 for values %{ $all->[0] }; 1 }, "$what: hashes' values are its own");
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

        # A loop that lets go of each row gets the same hash filled again;
        # a row the script can still see, or changed, keeps what it holds
        # and the next row reads as new.
        my $many = join ' UNION ALL ', map { "SELECT $_ AS id, 'v$_' AS t" } 1 .. 6;
        my $sql = "SELECT id, t FROM ($many) t ORDER BY id";
        my @want = map { { id => $_, t => "v$_" } } 1 .. 6;
        {
            my $res = $db->query($sql);
            my (%addr, @seen);
            while (my $row = $res->hash) {
                $addr{ refaddr $row }++;
                push @seen, {%$row};
            }
            is_deeply(\@seen, \@want, 'a loop dropping each row reads every row');
            is(scalar keys %addr, 1, 'a dropped row is filled again rather than made anew');
        }
        my @holds = (
            ['the row itself', sub { $_[0] }, sub { $_[0] }],
            ['a reference to a value', sub { \$_[0]{t} }, sub { { id => 1, t => ${ $_[0] } } }],
            ['a weak reference', sub { my $w = $_[0]; weaken($w); \$w }, sub { ${ $_[0] } }, 1],
            ['a value aliased by a loop', sub { my @x; push @x, \$_ for values %{ $_[0] }; \@x },
                sub { { id => 1, t => (grep { /^v/ } map { $$_ } @{ $_[0] })[0] } }],
        );
        for my $case (@holds) {
            my ($what, $hold, $read, $may_go) = @$case;
            my $res = $db->query($sql);
            my $kept = $hold->($res->hash);
            my @rest;
            while (my $row = $res->hash) { push @rest, {%$row} }
            is_deeply(\@rest, [@want[1 .. 5]], "$what: the other rows read as they are");
            my $got = $read->($kept);
            is_deeply($got, $want[0], "$what: keeps its values")
                unless $may_go && !defined $got;
        }
        my @held;
        my @changes = (
            ['a key deleted', sub { delete $_[0]{t} }],
            ['a key added', sub { $_[0]{extra} = 1 }],
            ['a key replaced', sub { delete $_[0]{t}; $_[0]{x} = 1 }],
            ['a value made a reference', sub { $_[0]{t} = [1] }],
            ['iterated part way', sub { my $n = keys %{ $_[0] }; each %{ $_[0] } }],
            ['blessed', sub { bless $_[0], 'Tav::Hashed' }],
            ['a key added, then deleted', sub { $_[0]{extra} = 1; delete $_[0]{extra} }],
            ['a key deleted, then stored again',
                sub { my $v = delete $_[0]{t}; $_[0]{t} = "$v!" }],
            # Another copy of the key's text, which only the hash holds.
            ['a key stored again by a name that was characters',
                sub { my $v = delete $_[0]{t}; my $k = 't'; utf8::upgrade($k); $_[0]{$k} = "$v!" }],
            ['a value deleted and kept, another key added',
                sub { push @held, \ delete $_[0]{t}; $_[0]{x} = 1 }],
        );
        for my $case (@changes) {
            my ($what, $change) = @$case;
            my $res = $db->query($sql);
            my @seen;
            while (my $row = $res->hash) {
                push @seen, { %$row };
                is(ref $row, 'HASH', "$what: a plain hash") if @seen == 2;
                $change->($row);
            }
            is_deeply(\@seen, \@want, "$what, then let go: every next row reads as new");
        }
        is_deeply([map { $$_ } @held], [map { "v$_" } 1 .. 6], 'a value taken out keeps its value');

        # Rows of many columns filled again, each read whole, the hash
        # changed between rows in ways that keep its number of keys.
        {
            my @cols = map { "c$_" } 1 .. 40;
            my $sql = join ' UNION ALL ',
                map { my $r = $_; 'SELECT ' . join(', ', map { "'$r.$_' AS c$_" } 1 .. 40) } 1 .. 5;
            my @want = map { my $r = $_; +{ map { ("c$_" => "$r.$_") } 1 .. 40 } } 1 .. 5;
            my $res = $db->query($sql);
            my (@seen, %addr);
            while (my $row = $res->hash) {
                $addr{ refaddr $row }++;
                push @seen, {%$row};
                $row->{c7} = 'x' if @seen == 2;
                if (@seen == 3) { delete $row->{c9}; $row->{c9} = 1 }
                if (@seen == 4) { delete $row->{c11}; $row->{zz} = 1 }
            }
            is_deeply(\@seen, \@want, 'many columns: every row reads as it is');
            cmp_ok(scalar keys %addr, '<=', 2, 'many columns: the hash is filled again');
        }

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
