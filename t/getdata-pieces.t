# How many SQLGetData calls a value takes, in each interface: a value that
# fits its first read takes one, a longer one one more, sized from what the
# driver says is left (not a doubling buffer), and a later row of a long
# column reads in one call, its first read sized from the values before.
# Past the limit the flat fetch cuts the value, the object interface fails
# the read as soon as the driver tells the length. Calls are counted from
# the interposer's log; rc=1 is a piece cut by the room given.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault qw(:DEFAULT parse_log);

my @lengths = (0, 20, 21, 50_000, 50_000, 10, 2000);
my $setup = <<'SETUP';
my @lengths = (0, 20, 21, 50_000, 50_000, 10, 2000);
my $sql = 'SELECT v FROM p ORDER BY n';
SETUP

my $flat = $setup . <<'CHILD';
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
sub run { my @r = Tavrel::ODBCExecute($db, $_[0]); die "$_[0]: $r[1]\n" if $r[0] }
run('CREATE TABLE p (n INTEGER, v VARCHAR(20))');
run("INSERT INTO p VALUES ($_, '" . ('a' x $lengths[$_]) . "')") for 0 .. $#lengths;
Tavrel::ODBCSetMaxBufSize($db, $ARGV[0]);
run($sql);
my @got;
while (1) {
    my ($err, $v) = Tavrel::ODBCFetch($db);
    last if $err;
    push @got, length $v;
}
print "@got\n";
CHILD

my $db = $setup . <<'CHILD';
use Tavrel::DB;
my $db = Tavrel::DB->connect(TavrelTest::DSN, max_value_bytes => $ARGV[0], fetch => 'getdata');
$db->do('CREATE TABLE p (n INTEGER, v VARCHAR(20))');
$db->do('INSERT INTO p VALUES (?, ?)', $_, 'a' x $lengths[$_]) for 0 .. $#lengths;
my $res = $db->query($sql);
my @got;
eval { while (my $row = $res->array) { push @got, length $row->[0] } 1 }
    or push @got, $@ =~ /max_value_bytes/ ? 'too long' : "failed: $@";
print "@got\n";
CHILD

# The SQLGetData answers of each row of the query, after its last SQLFetch
# that found a row.
sub pieces {
    my ($log) = @_;
    my @calls = map { parse_log($_) } @$log;
    my ($last) = grep { $calls[$_] && $calls[$_]{fn} =~ /^SQLExec(?:Direct|ute)$/ } reverse 0 .. $#calls;
    my @rows;
    for my $call (@calls[$last + 1 .. $#calls]) {
        next unless $call;
        push @rows, [] if $call->{fn} eq 'SQLFetch' && $call->{rc} != 100;
        push @{ $rows[-1] }, $call->{rc} if $call->{fn} eq 'SQLGetData' && @rows;
    }
    return [map { join ' ', @$_ } @rows];
}

# The column's first read is 21 bytes in the flat fetch (its display size,
# 20, and the NUL) and 81 in the object interface (20 characters of up to
# 4 bytes and the NUL); the flat fetch's next rows start from the longest
# value read so far, the object interface's from the column's last value.
my @cases = (
    ['flat, limit 100000', $flat, 100_000, "@lengths", ['0', '0', '1 0', '1 0', '0', '0', '0']],
    ['flat, limit 10240', $flat, 10_240, '0 20 21 10240 10240 10 2000',
        ['0', '0', '1 0', '1 1', '1', '0', '0']],
    ['flat, limit 10', $flat, 10, '0 10 10 10 10 10 10', ['0', '1', '1', '1', '1', '0', '1']],
    ['db, limit 100000', $db, 100_000, "@lengths", ['0', '0', '0', '1 0', '0', '0', '1 0']],
    ['db, limit 10240', $db, 10_240, '0 20 21 too long', ['0', '0', '0', '1']],
);
for my $case (@cases) {
    my ($name, $code, $limit, $want, $pieces) = @$case;
    subtest $name => sub {
        my $r = fault_run(code => $code, args => [$limit]);
        is($r->{status}, 0, 'the child ran to its end') or diag $r->{err};
        is($r->{out}, "$want\n", 'the lengths read');
        is_deeply(pieces($r->{log}), $pieces, 'the SQLGetData answers of each row')
            or diag explain pieces($r->{log});
    };
}

done_testing();
