# quote and quote_identifier on each back end: every text comes back as it
# was through the literal quote makes (quotes, backslashes, both at the
# end, characters), also where the server's reading of backslashes is
# changed (MariaDB's NO_BACKSLASH_ESCAPES, PostgreSQL's
# standard_conforming_strings), and names holding the quote character
# make tables and columns.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN {
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel::DB;

my @TEXTS = (
    ['plain', 'plain'],
    ['empty', ''],
    ['a quote', "it's"],
    ['two quotes at the ends', "'x'"],
    ['a backslash', 'back\\slash'],
    ['a backslash at the end', 'trailing\\'],
    ['a backslash before a quote', "\\'; DROP TABLE x; --"],
    ['two backslashes and a quote', "\\\\'"],
    ['a backslash and n', 'not\\na newline'],
    ['a percent and an underscore', '100%_done'],
    ['characters', 'café ünïcödé ✓'],
);

# Ways each back end may read backslashes: the SQL that sets it, on a
# connection of its own.
my %MODES = (
    sqlite   => [['as it is', undef]],
    postgres => [['as it is', undef],
                 ['standard_conforming_strings off', 'SET standard_conforming_strings = off']],
    mariadb  => [['as it is', undef],
                 ['NO_BACKSLASH_ESCAPES',
                  "SET SESSION sql_mode = CONCAT(@\@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')"]],
);

my %QUOTE = (sqlite => '"', postgres => '"', mariadb => '`');

for my $be (@backends) {
    my $name = $be->{name};
    subtest $name => sub {
        for my $mode (@{ $MODES{$name} }) {
            my ($how, $set) = @$mode;
            my $db = Tavrel::DB->connect($be->{connstr});
            $db->do($set) if $set;
            for my $t (@TEXTS) {
                my ($what, $text) = @$t;
                my $literal = $db->quote($text);
                my $back = eval { $db->query("SELECT $literal")->array->[0] };
                is($back, $text, "$how: $what comes back as it was") or diag "$literal: $@";
            }
            is($db->quote(undef), 'NULL', "$how: undef is NULL");
            is($db->query('SELECT ' . $db->quote(undef))->array->[0], undef,
                "$how: which reads back as undef");
            is($db->quote(42), "'42'", "$how: a number is quoted as a text");
            $db->disconnect;
        }
        my $db = Tavrel::DB->connect($be->{connstr});
        my $e = eval { $db->quote([1]); 1 } ? undef : $@;
        is($e && $e->state, 'HY000', 'a reference dies');

        my $q = $QUOTE{$name};
        is($db->quote_identifier('plain'), "${q}plain$q", 'quote_identifier');
        is($db->quote_identifier("a${q}b"), "${q}a$q${q}b$q", 'the quote character doubled');
        is($db->quote_identifier('s', 't'), "${q}s$q.${q}t$q", 'parts joined by a dot');
        my $table = $db->quote_identifier("tav ${q}odd\" 'name");
        my $column = $db->quote_identifier("col ${q}x");
        $db->do("DROP TABLE IF EXISTS $table");
        $db->do("CREATE TABLE $table ($column INTEGER)");
        $db->do("INSERT INTO $table ($column) VALUES (?)", 7);
        my $res = $db->query("SELECT $column FROM $table");
        is(($res->columns)[0], "col ${q}x", 'a column named with the quote character');
        is($res->array->[0], 7, 'in a table named with quotes of both kinds');
        # Closed first: psqlODBC loses 48 bytes (made in SQLDescribeCol)
        # when a table is dropped under an open result of it.
        undef $res;
        $db->do("DROP TABLE $table");
        $e = eval { $db->quote_identifier(); 1 } ? undef : $@;
        is($e && $e->state, 'HY000', 'quote_identifier without a name dies');
    };
}

done_testing;
