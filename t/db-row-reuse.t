# $res->array fills the array it handed out last again when the script has
# let go of it. That must never show: a row the script still holds, or can
# reach through a reference to it or to one of its values, a weak reference,
# a tie or a blessing, keeps its values; a reused row reads like a new one.
use strict;
use warnings;
use utf8;
use Test::More;
use Scalar::Util qw(refaddr weaken);
use lib 't/lib';
use TavrelTest qw(sqlite_connstr);
use Tavrel::DB;

my $db = Tavrel::DB->connect(sqlite_connstr());
$db->do('CREATE TABLE reuse (id INTEGER, t TEXT, b BLOB)');
my @data = map { [$_, $_ % 3 ? "v$_ é" x ($_ % 5) : undef, $_ % 2 ? "\x00\xff$_" : undef] } 1 .. 40;
push @data, [41, 'ascii', ''], [42, '', "\xe9"];
$db->do('INSERT INTO reuse VALUES (?, ?, ?)', @$_[0, 1], Tavrel::DB->binary($_->[2])) for @data;
my $sql = 'SELECT id, t, b FROM reuse ORDER BY id';

package Counted {
    my $gone = 0;
    sub TIEARRAY { bless [] } sub FETCHSIZE { 0 } sub DESTROY { $gone++ }
    sub gone { $gone }
}

sub want { my ($i) = @_; [@{ $data[$i] }] }

# Every row read through a loop that drops each row, with and without
# keeping some, reads as inserted (UTF-8 flags and NULLs included).
{
    my $res = $db->query($sql);
    my (@seen, %addr);
    while (my $row = $res->array) {
        $addr{ refaddr $row }++;
        push @seen, [@$row];
    }
    is_deeply(\@seen, [map { want($_) } 0 .. $#data], 'a loop dropping each row reads every row');
    ok(utf8::is_utf8($seen[0][1]), 'a text with characters is decoded in a reused row');
    ok(!utf8::is_utf8($seen[0][2]), 'bytes are not marked as characters in a reused row');
    ok(!utf8::is_utf8($seen[40][1]), 'an ASCII text after a decoded one is not marked');
    is(scalar keys %addr, 1, 'a dropped row is filled again rather than made anew');
}

# Ways the script may still see a row: each must keep its values while the
# rest of the result is read (a weak reference may also come to nothing, as
# the row is freed).
my @holds = (
    ['the row itself', sub { $_[0] }, sub { $_[0] }],
    ['a reference to a value', sub { \$_[0][1] }, sub { [undef, ${ $_[0] }] }],
    ['a weak reference', sub { my $w = $_[0]; weaken($w); \$w }, sub { ${ $_[0] } }, 1],
    ['a weak reference to a value', sub { my $w = \$_[0][1]; weaken($w); \$w },
        sub { my $w = ${ $_[0] }; $w ? [$$w] : undef }, 1],
    ['a value aliased by a loop', sub { my @x; for my $v (@{ $_[0] }) { push @x, \$v } \@x },
        sub { [map { $$_ } @{ $_[0] }] }],
);
for my $case (@holds) {
    my ($what, $hold, $read, $may_go) = @$case;
    my $res = $db->query($sql);
    my $first = $res->array;
    my $held = $hold->($first);
    my $before = [@{ $read->($held) }];
    undef $first;
    my $n = 0;
    while (my $row = $res->array) { $n++ }
    is($n, $#data, "$what: the other rows are read");
    my $after = $read->($held);
    is_deeply($after, $before, "$what: the held row keeps its values") if defined $after;
    ok(defined $after, "$what: what is held still stands") unless $may_go;
}

# A row changed by the script reads right when filled again; one blessed or
# tied, changed in shape or holding a reference is let go of and a new one
# is made.
my @changes = (
    ['blessed', sub { bless $_[0], 'Some::Class' }],
    ['its values changed', sub { $_[0][0] = 5.5; $_[0][1] .= "\x{263a}"; $_[0][2] = 7 }],
    ['grown', sub { push @{ $_[0] }, 'more' }],
    ['shrunk', sub { pop @{ $_[0] } }],
    ['holding a reference', sub { $_[0][1] = [1] }],
    ['a value made read-only', sub { Internals::SvREADONLY($_[0][0], 1) }],
);
for my $case (@changes) {
    my ($what, $change) = @$case;
    my $res = $db->query($sql);
    $change->($res->array);
    my @seen;
    while (my $row = $res->array) { push @seen, [@$row] }
    is_deeply(\@seen, [map { want($_) } 1 .. $#data], "$what: the rows after it read right");
}
{
    my $res = $db->query($sql);
    my $row = $res->array;
    tie @$row, 'Counted';
    undef $row;
    my $next = $res->array;
    is_deeply($next, want(1), 'a tied row is not filled again');
    undef $next;
    is(Counted::gone(), 1, 'the tied row is freed once let go of');
    my $n = 0;
    $n++ while $res->array;
    is($n, $#data - 1, 'the rest reads after a tied row');
}

# A row is not carried into another result, nor into one of another width.
{
    my $one = $db->query($sql);
    my $two = $db->query($sql);
    my $a = $one->array;
    my $b = $two->array;
    isnt(refaddr $a, refaddr $b, 'two results hand out distinct rows');
    is_deeply([$a, $b], [want(0), want(0)], 'each reads its own row');
    undef $a;
    my $narrow = $db->query("SELECT 'x', 2");
    is_deeply($narrow->array, ['x', 2], 'a narrower result makes its own row');
    is_deeply($one->array, want(1), 'and the first result goes on');
}

done_testing;
