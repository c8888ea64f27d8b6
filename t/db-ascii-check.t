# Values are marked as characters when they hold any byte above 0x7F (and
# are valid UTF-8); the check reads many bytes at a time, so one character
# placed at every offset around those steps and in the last bytes, in values
# of many lengths, must mark its value, and values of pure ASCII must stay
# unmarked.
use strict;
use warnings;
use utf8;
use Test::More;
use lib 't/lib';
use TavrelTest qw(sqlite_connstr);
use Tavrel::DB;

my $db = Tavrel::DB->connect(sqlite_connstr());
$db->do('CREATE TABLE chars (n INTEGER, v TEXT)');
my @values;
for my $length (0 .. 24, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 5000) {
    push @values, 'a' x $length;
    next unless $length;
    for my $at (grep { $_ >= 0 && $_ < $length } 0 .. 9, 30 .. 34, 62 .. 66, 126 .. 130,
        $length - 9 .. $length - 1) {
        my $v = 'a' x $length;
        substr($v, $at, 1, 'é');
        push @values, $v;
    }
    push @values, "\x7f" x $length;    # the highest ASCII byte
}
$db->do('BEGIN');
$db->do('INSERT INTO chars VALUES (?, ?)', $_, $values[$_]) for 0 .. $#values;
$db->do('COMMIT');

my $res = $db->query('SELECT n, v FROM chars ORDER BY n');
my ($wrong, $n) = (0, 0);
while (my $row = $res->array) {
    my $want = $values[ $row->[0] ];
    my $ascii = $want !~ /[^\x00-\x7f]/;
    $n++;
    next if $row->[1] eq $want && (utf8::is_utf8($row->[1]) ? !$ascii : $ascii);
    $wrong++;
    diag sprintf 'value %d (%d characters) read back %s', $row->[0], length $want,
        utf8::is_utf8($row->[1]) ? 'marked' : 'unmarked';
}
is($n, scalar @values, 'every value read');
is($wrong, 0, 'each value is marked as characters exactly when it holds one');
done_testing;
