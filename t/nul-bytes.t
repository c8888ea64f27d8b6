# Text arguments are passed on whole or not at all: a NUL byte inside one
# would cut it short below the module (a statement with its WHERE clause
# gone, a connection string naming another database), so such a text is
# refused before anything is run or opened.
use strict;
use warnings;
use Errno ();
use File::Spec;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN config_dir fetch_all);
use Tavrel;

my ($db) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected') or BAIL_OUT('no SQLite connection');
for my $sql ('CREATE TABLE t (id INTEGER, name TEXT)', "INSERT INTO t VALUES (1, 'a'), (2, 'b')") {
    my ($err, $text) = Tavrel::ODBCExecute($db, $sql);
    BAIL_OUT("$sql: $text") if $err;
}

sub rows_left {
    Tavrel::ODBCExecute($db, 'SELECT id FROM t ORDER BY id');
    my ($rows) = fetch_all($db);
    return [map { $_->[0] } @$rows];
}

subtest 'SQL text' => sub {
    my $refused = [911, 'SQL text holds a NUL byte'];
    is_deeply([Tavrel::ODBCExecute($db, "DELETE FROM t\0 WHERE id = 1")], $refused,
        'a statement with a NUL byte is refused');
    is_deeply([Tavrel::ODBCGetError($db)], $refused, 'and the refusal is recorded on the connection');
    is_deeply(rows_left(), [1, 2], 'nothing was deleted');
    is_deeply([Tavrel::ODBCExecute($db, "SELECT 1\0")], $refused, 'a trailing NUL byte too');
};

subtest 'connection string' => sub {
    my @before = Tavrel::ODBCGetConnections();
    my ($probe) = Tavrel::ODBCConnect(DSN);
    Tavrel::ODBCDisconnect($probe);
    my $dir = config_dir();
    my $short = File::Spec->catfile($dir, 'nul-short.db');
    my $long = File::Spec->catfile($dir, 'nul-long.db');
    for my $path ($short, $long) { unlink $path }

    is_deeply([Tavrel::ODBCConnect("Driver=SQLite3;\0Database=$long;")],
        [0, 911, 'Connection string holds a NUL byte'], 'refused with a NUL byte before the database');
    is_deeply([Tavrel::ODBCGetError(0)], [911, 'Connection string holds a NUL byte'],
        'recorded on connection 0');
    is_deeply([Tavrel::ODBCConnect("Driver=SQLite3;Database=$short;\0;Database=$long;")],
        [0, 911, 'Connection string holds a NUL byte'], 'refused with a NUL byte after the database');
    ok(!-e $short && !-e $long, 'no database file was created at either path');
    # Cut at the NUL, the first text names no database: the driver then
    # makes a file named after the connection string in the working directory.
    ok(!-e 'Driver=SQLite3;', 'nor one named after the text before the NUL byte');
    unlink 'Driver=SQLite3;';
    is_deeply([Tavrel::ODBCGetConnections()], \@before, 'no connection was left behind');

    my ($next) = Tavrel::ODBCConnect(DSN);
    is($next, $probe + 1, 'the refusals used up no connection number');
    Tavrel::ODBCDisconnect($next);
    Tavrel::ODBCCleanError(0);
};

subtest 'catalog arguments' => sub {
    my $refused = [911, 'Catalog argument holds a NUL byte'];
    for my $at (1 .. 4) {
        my @args = ('', '', '', '');
        $args[$at - 1] = $at == 3 ? "t\0x" : "\0";
        is_deeply([Tavrel::ODBCTableList($db, @args)], $refused, "a NUL byte in catalog argument $at");
        is_deeply([Tavrel::ODBCGetError($db)], $refused, "argument $at: recorded on the connection");
    }
    is_deeply([Tavrel::ODBCTableList($db, '', '', "t\0x", '')], $refused,
        'a table name cut at its NUL byte would name an existing table: still refused');
};

subtest 'field name' => sub {
    Tavrel::ODBCExecute($db, 'SELECT id, name FROM t');
    my $type = Tavrel::constant('SQL_COLUMN_TYPE', 0);
    is_deeply([Tavrel::ODBCColAttributes($db, "id\0x", $type)], [911, 'Field name does not exist'],
        'a name with a NUL byte names no column');
    my ($err) = Tavrel::ODBCColAttributes($db, 'id', $type);
    is($err, 0, 'the name without it still does');
};

subtest 'constant name' => sub {
    $! = 0;
    my $value = Tavrel::constant("SQL_DROP\0x", 0);
    my $errno = $! + 0;
    is($value, 0, 'a name with a NUL byte is unknown: 0');
    is($errno, Errno::EINVAL(), 'with $! set to EINVAL');
    $! = 0;
    is(Tavrel::constant('SQL_DROP', 0), 1, 'the name itself is known');
};

Tavrel::ODBCDisconnect();
done_testing;
