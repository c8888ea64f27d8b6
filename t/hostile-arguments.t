# The flat operations' arguments are read once each, in order, and an
# argument whose reading runs Perl code (a tie's FETCH, an overloaded
# conversion) cannot rewrite the text of another one already read: the
# operation works on what was read.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN fetch_all);
use Tavrel;

# A value whose conversions count their runs and call `side` first.
package Sneaky {
    use overload
        '""' => sub { my $s = shift; $s->{runs}++; $s->{side}->() if $s->{side}; $s->{text} },
        '0+' => sub { my $s = shift; $s->{runs}++; $s->{side}->() if $s->{side}; $s->{number} },
        fallback => 1;
    sub new { my ($class, %a) = @_; return bless { runs => 0, %a }, $class }
}

package Fetcher {
    sub TIESCALAR { my ($class, %a) = @_; return bless { runs => 0, %a }, $class }
    sub FETCH { my $s = shift; $s->{runs}++; $s->{side}->() if $s->{side}; $s->{value} }
    sub STORE { }
}

package main;

my ($db) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected') or BAIL_OUT('no SQLite connection');
for my $sql ('CREATE TABLE people (id INTEGER, name TEXT)', 'CREATE TABLE pets (id INTEGER)') {
    my ($err, $text) = Tavrel::ODBCExecute($db, $sql);
    BAIL_OUT("$sql: $text") if $err;
}

# Fills freed small buffers again, so that a pointer left into one reads
# something else rather than the old bytes.
sub churn { my @junk = map { 'Z' x 24 } 1 .. 200; return }

sub names_listed {
    my ($err, @columns) = @_;
    return "error $err: @columns" if $err;
    my ($rows) = fetch_all($db);
    return join ',', sort map { $_->[2] } @$rows;
}

my $long = 'x' x 400;
# Each case: a label, and a code that gets the argument that rewrites the
# earlier one and returns the table list's names.
my @cases = (
    ['overloaded type rewrites the table name' => sub {
        my $table = lc 'PEOPLE';    # a buffer of its own, freed when rewritten
        my $type = Sneaky->new(text => 'TABLE', side => sub { $table = $long; churn() });
        return ($type, names_listed(Tavrel::ODBCTableList($db, '', '', $table, $type)));
    }],
    ['tied type rewrites the table name' => sub {
        my $table = lc 'PETS';
        tie my $type, 'Fetcher', value => 'TABLE', side => sub { $table = $long; churn() };
        return (tied $type, names_listed(Tavrel::ODBCTableList($db, '', '', $table, $type)));
    }],
    ['overloaded name rewrites the qualifier and owner' => sub {
        my ($q, $o) = (lc '', lc '');
        my $name = Sneaky->new(text => 'people', side => sub { ($q, $o) = ($long, $long); churn() });
        return ($name, names_listed(Tavrel::ODBCTableList($db, $q, $o, $name, '')));
    }],
);
my @want = ('people', 'pets', 'people');
for my $i (0 .. $#cases) {
    my ($label, $code) = @{ $cases[$i] };
    my ($counter, $listed) = $code->();
    is($listed, $want[$i], "$label: the list is of the names as they were read");
    is($counter->{runs}, 1, "$label: its code ran once");
}

# ColAttributes: a description number whose conversion rewrites the field
# name read before it.
Tavrel::ODBCExecute($db, 'SELECT id, name FROM people');
my $field = lc 'NAME';
my $type = Sneaky->new(number => Tavrel::constant('SQL_COLUMN_NAME', 0), side => sub { $field = $long; churn() });
is_deeply([Tavrel::ODBCColAttributes($db, $field, $type)], [0, 'name'],
    'ColAttributes: the field name as it was read');
is($type->{runs}, 1, 'the number conversion ran once');

# A tied SQL text is fetched once.
tie my $sql, 'Fetcher', value => 'SELECT id FROM pets';
is_deeply([Tavrel::ODBCExecute($db, $sql)], [0, 'id'], 'a tied SQL text runs');
is((tied $sql)->{runs}, 1, 'fetched once');

Tavrel::ODBCDisconnect($db);
done_testing;
