# Fetching rows as text: values whole up to the buffer limit, NULLs, the
# end of the data and errors met while fetching.
use strict;
use warnings;
use utf8;
use Test::More;
use Encode qw(encode_utf8);
use lib 't/lib';
use TavrelTest qw(DSN fetch_all);
use Tavrel;

my ($db) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected') or BAIL_OUT('no SQLite connection');
sub run { my @r = Tavrel::ODBCExecute($db, $_[0]); die "$_[0]: $r[1]" if $r[0]; @r }

run('CREATE TABLE t (id INTEGER, short VARCHAR(30), note TEXT)');
run("INSERT INTO t VALUES (1, 'one', NULL), (2, '', 'two'), (3, 'three', '3')");

subtest 'rows, NULLs and the end of the data' => sub {
    run('SELECT id, short, note FROM t ORDER BY id');
    is_deeply([Tavrel::ODBCFetch($db, 'ignored')], [0, '1', 'one', ''], 'first row; NULL reads as ""');
    is_deeply([Tavrel::ODBCFetch($db)], [0, '2', '', 'two'], 'an empty string reads as ""');
    is_deeply([Tavrel::ODBCFetch($db)], [0, '3', 'three', '3'], 'last row');
    my $end = [1, 'No data records remain.'];
    is_deeply([Tavrel::ODBCFetch($db)], $end, 'then the end of the data');
    is_deeply([Tavrel::ODBCFetch($db)], $end, 'again on every further call');
    is_deeply([Tavrel::ODBCGetError($db)], [0, ''], 'the end-of-data error clears itself at the next lookup');
};

subtest 'errors while fetching' => sub {
    run("INSERT INTO t VALUES (4, 'four', NULL)");
    my ($err, $text) = Tavrel::ODBCFetch($db);
    ok($err != 0, 'fetching after an INSERT is an error');
    isnt($text, 'No data records remain.', 'not the end of the data');
    is((Tavrel::ODBCGetError($db))[0], $err, 'and it stays on the connection');

    run('SELECT id FROM t ORDER BY id');
    Tavrel::ODBCSetStmtCloseType($db, 3);    # leaves an error on the connection
    is_deeply([Tavrel::ODBCFetch($db)], [911, 'Invalid Statment Close Type'],
        'a pending error is returned instead of the row');
    Tavrel::ODBCCleanError($db);
    Tavrel::ODBCSetStmtCloseType($db, 1);
    is_deeply([Tavrel::ODBCFetch($db)], [0, '2'], 'and that row was consumed');

    is_deeply([Tavrel::ODBCFetch(4711)], [911, 'No such ODBC connection.'], 'unknown connection');
    Tavrel::ODBCCleanError(0);
};

subtest 'values whole at every length, cut at the buffer limit' => sub {
    run('CREATE TABLE lens (n INTEGER, v VARCHAR(20))');
    # 20 is the column's declared size and the first buffer's size; values
    # around 16384 bytes move the buffer from the stack to the heap.
    my @lengths = (0, 1, 19, 20, 21, 200, 10239, 10240, 10241, 16383, 16384, 16385, 50000);
    run("INSERT INTO lens VALUES ($_, '" . ('a' x $_) . "')") for @lengths;
    for my $limit (10240, 10, 100000) {
        Tavrel::ODBCSetMaxBufSize($db, $limit);
        run('SELECT n, v FROM lens ORDER BY n');
        my ($rows) = fetch_all($db);
        my %got = map { $_->[0] => ($_->[1] =~ /\A a* \z/x ? length $_->[1] : "other bytes") } @$rows;
        my %want = map { $_ => ($_ < $limit ? $_ : $limit) } @lengths;
        is_deeply(\%got, \%want, "lengths with a limit of $limit bytes");
    }
    Tavrel::ODBCSetMaxBufSize($db, 0);
    run('SELECT n, v FROM lens ORDER BY n');
    my ($rows) = fetch_all($db);
    is_deeply($rows, [map { ['', ''] } @lengths], 'a limit of 0 reads every value as ""');
    Tavrel::ODBCSetMaxBufSize($db, 10240);
};

subtest 'UTF-8 text longer in bytes than its declared length' => sub {
    run('CREATE TABLE words (w VARCHAR(5))');
    my $word = 'héllo wörld ✓';
    run("INSERT INTO words VALUES ('$word')");
    run('SELECT w FROM words');
    is_deeply([Tavrel::ODBCFetch($db)], [0, encode_utf8($word)], 'comes back whole, as bytes');
};

subtest 'a renewed statement with larger values' => sub {
    run('SELECT short FROM t WHERE id = 1');
    is_deeply([Tavrel::ODBCFetch($db)], [0, 'one'], 'short result');
    run("SELECT '" . ('z' x 5000) . "' AS big, 'b' AS small");
    is_deeply([Tavrel::ODBCFetch($db)], [0, 'z' x 5000, 'b'], 'the next result is read whole');
};

subtest 'the buffer limit' => sub {
    is_deeply([Tavrel::ODBCGetMaxBufSize($db)], [0, 10240], 'a new connection reads up to 10240 bytes');
    my @cases = ([-5 => 0], [0 => 0], [1 => 1], [2**31 - 1 => 2**31 - 1], [2**31 => 2**31 - 1],
        [2**40 => 2**31 - 1], [123456 => 123456]);
    for my $case (@cases) {
        my ($set, $stored) = @$case;
        is_deeply([Tavrel::ODBCSetMaxBufSize($db, $set)], [0, $stored], "$set is stored as $stored");
        is_deeply([Tavrel::ODBCGetMaxBufSize($db)], [0, $stored], 'and read back');
    }
    Tavrel::ODBCSetStmtCloseType($db, 3);
    is_deeply([Tavrel::ODBCGetMaxBufSize($db)], [0, 123456], 'a connection with an error still answers');
    Tavrel::ODBCCleanError($db);
    Tavrel::ODBCSetStmtCloseType($db, 1);
    is_deeply([Tavrel::ODBCSetMaxBufSize(999, 5)], [911, 'No such ODBC connection.'], 'unknown connection');
    Tavrel::ODBCCleanError(0);
};

Tavrel::ODBCDisconnect();
done_testing;
