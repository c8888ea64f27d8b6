package TavrelBehaviour;

# The behaviour every back end must show through its own ODBC driver. A
# per-backend test file starts its back end, writes the private ODBC
# configuration and calls run_behaviour with what it started. Where drivers
# legitimately differ (native error numbers, message texts, catalog column
# sets, display sizes), the checks hold the class of result, not one
# driver's text.

use strict;
use warnings;
use utf8;
use Exporter 'import';
use Encode qw(encode_utf8);
use Test::More;
use TavrelTest qw(fetch_all write_odbc_config);
use TavrelServer qw(start_backend);

our @EXPORT_OK = qw(run_behaviour configure_server);

my $end = 'No data records remain.';

# Starts a server back end and registers its driver and a data source
# (TavrelServerDSN) in the test's ODBC configuration. Call it in a BEGIN
# block before Tavrel is loaded: the driver manager reads the configuration
# once. Undef when the back end is not installed ($TavrelServer::why says
# what to install). %opt goes to start_backend (e.g. server_args).
sub configure_server {
    my ($name, %opt) = @_;
    my $be = start_backend($name, %opt) or return undef;
    write_odbc_config(drivers => { $be->{driver_name} => $be->{odbcinst} },
        sources => { TavrelServerDSN => $be->{dsn_attrs} });
    return $be;
}

# %be: name, connstr, dsn (a data source name in the test's odbc.ini).
sub run_behaviour {
    my (%be) = @_;
    my $name = $be{name};
    my $db;
    my $sql = sub {
        my @r = Tavrel::ODBCExecute($db, $_[0]);
        die "$name: $_[0]: $r[1]\n" if $r[0];
        return @r;
    };

    subtest "$name: connecting" => sub {
        my @byString = Tavrel::ODBCConnect($be{connstr});
        ok($byString[0] > 0, 'by connection string') or diag "@byString";
        is($byString[1], 0, 'with error number 0');
        $db = $byString[0];
        my ($err, $completed) = Tavrel::ODBCGetDSN($db);
        is($err, 0, 'the completed connection string can be read');
        like($completed, qr/\S/, 'and is not empty');
        is((Tavrel::ODBCGetError($db))[0], 0, 'the query time-out leaves no error (at most a message)');

        my ($byName, $nerr, $ntext) = Tavrel::ODBCConnect($be{dsn});
        ok($byName > 0, 'by data source name') or diag "$nerr $ntext";
        Tavrel::ODBCDisconnect($byName) if $byName;
    };
    return unless $db;

    subtest "$name: statements, rows and NULLs" => sub {
        Tavrel::ODBCExecute($db, 'DROP TABLE tav_people');
        is_deeply([Tavrel::ODBCExecute($db,
            'CREATE TABLE tav_people (id INTEGER, name VARCHAR(30), note VARCHAR(200))')], [0],
            'CREATE TABLE gives (0)');
        is_deeply([Tavrel::ODBCExecute($db,
            "INSERT INTO tav_people VALUES (1, 'Ada', NULL), (2, '', 'second'), (3, 'Cy', 'x')")],
            [0], 'INSERT gives (0)');
        is_deeply([Tavrel::ODBCRowCount($db)], [0, 3], 'row count after INSERT');
        $sql->("UPDATE tav_people SET note = 'upd' WHERE id >= 2");
        is_deeply([Tavrel::ODBCRowCount($db)], [0, 2], 'row count after UPDATE');

        my ($err, @names) = Tavrel::ODBCExecute($db, 'SELECT id, name, note FROM tav_people ORDER BY id');
        is($err, 0, 'SELECT runs');
        is_deeply([map { lc } @names], [qw(id name note)], 'column names in order');
        my ($rows, $last) = fetch_all($db);
        is_deeply($rows, [['1', 'Ada', ''], ['2', '', 'upd'], ['3', 'Cy', 'upd']],
            'rows as text; NULL and "" both read as ""');
        is($last->[1], $end, 'then the end of the data');
        ok($last->[0] != 0, 'with a non-zero error number');
        is_deeply([Tavrel::ODBCFetch($db)], $last, 'the same on a further fetch');
        is_deeply([Tavrel::ODBCGetError($db)], [0, ''], 'the end-of-data error clears itself');

        my ($rc, $count) = Tavrel::ODBCRowCount($db);
        ok(!$rc || $rc == 911, 'row count after a SELECT answers with a number or the 911 error');

        $sql->('DELETE FROM tav_people WHERE id = 3');
        is_deeply([Tavrel::ODBCRowCount($db)], [0, 1], 'row count after DELETE');
        # Drivers answer either with an invalid cursor state or with no data.
        my ($ferr, $ftext) = Tavrel::ODBCFetch($db);
        ok($ferr != 0, 'fetching after a statement without a result is an error');
    };

    subtest "$name: a rejected statement" => sub {
        my ($err, $text) = Tavrel::ODBCExecute($db, 'SELECT no_such_column FROM no_such_table');
        ok($err != 0, 'gives the native error number or 1');
        like($text, qr/\S/, 'with the driver\'s message');
        is_deeply([Tavrel::ODBCGetError($db)], [$err, $text], 'kept on the connection');
        $sql->('SELECT 1');
        # A driver that refuses the query time-out leaves its message, with 0.
        is((Tavrel::ODBCGetError($db))[0], 0, 'until the next statement');
    };

    subtest "$name: long and UTF-8 values" => sub {
        Tavrel::ODBCExecute($db, 'DROP TABLE tav_long');
        $sql->('CREATE TABLE tav_long (n INTEGER, v TEXT)');
        my @lengths = (0, 1, 19, 20, 21, 255, 256, 10239, 10240, 10241, 50000);
        $sql->("INSERT INTO tav_long VALUES ($_, '" . ('a' x $_) . "')") for @lengths;
        for my $limit (10240, 10, 60000) {
            Tavrel::ODBCSetMaxBufSize($db, $limit);
            $sql->('SELECT n, v FROM tav_long ORDER BY n');
            my ($rows) = fetch_all($db);
            my %got = map { $_->[0] => length $_->[1] } @$rows;
            my %want = map { $_ => ($_ < $limit ? $_ : $limit) } @lengths;
            is_deeply(\%got, \%want, "whole up to a limit of $limit bytes");
        }
        Tavrel::ODBCSetMaxBufSize($db, 10240);

        my $word = 'héllo wörld ✓ ünïcödé';
        $sql->('DELETE FROM tav_long');
        $sql->("INSERT INTO tav_long VALUES (1, '$word')");
        $sql->('SELECT v FROM tav_long');
        is_deeply([Tavrel::ODBCFetch($db)], [0, encode_utf8($word)], 'UTF-8 text comes back whole, as bytes');
    };

    subtest "$name: column attributes by name" => sub {
        $sql->('SELECT id, name FROM tav_people ORDER BY id');
        my ($err, $colName) = Tavrel::ODBCColAttributes($db, 'NAME', Tavrel::constant('SQL_COLUMN_NAME', 0));
        is($err, 0, 'found whatever the case');
        is(lc $colName, 'name', 'SQL_COLUMN_NAME is its name');
        my ($terr, $type) = Tavrel::ODBCColAttributes($db, 'name', Tavrel::constant('SQL_COLUMN_TYPE', 0));
        is($terr, 0, 'SQL_COLUMN_TYPE answers');
        like($type, qr/^-?\d+$/, 'with a number');
        my ($derr, $size) = Tavrel::ODBCColAttributes($db, 'Name', Tavrel::constant('SQL_COLUMN_DISPLAY_SIZE', 0));
        ok($derr == 0 && $size > 0, 'SQL_COLUMN_DISPLAY_SIZE is a positive number') or diag "$derr $size";
        is_deeply([Tavrel::ODBCColAttributes($db, 'nam', 1)], [911, 'Field name does not exist'],
            'a prefix is not a name');
    };

    subtest "$name: table list" => sub {
        my ($err, @columns) = Tavrel::ODBCTableList($db, '', '', 'tav_people', '');
        is($err, 0, 'runs');
        is_deeply([@columns[2, 3]], [qw(TABLE_NAME TABLE_TYPE)], 'catalog column names in upper case');
        my ($rows) = fetch_all($db);
        is(scalar(@$rows), 1, 'one table of that name');
        is(lc $rows->[0][2], 'tav_people', 'fetched with ODBCFetch');
        like($rows->[0][3], qr/TABLE/, 'of type TABLE');
    };

    subtest "$name: close types" => sub {
        for my $type (0, 1, 2) {
            Tavrel::ODBCSetStmtCloseType($db, $type);
            my $ok = 0;
            for (1 .. 10) {
                my ($e) = Tavrel::ODBCExecute($db, 'SELECT id FROM tav_people ORDER BY id');
                my ($rows, $last) = fetch_all($db);
                $ok++ if !$e && @$rows == 2 && $last->[1] eq $end;
            }
            is($ok, 10, "statements keep working under close type $type");
        }
        Tavrel::ODBCSetStmtCloseType($db, 1);
    };

    subtest "$name: disconnecting" => sub {
        Tavrel::ODBCExecute($db, 'DROP TABLE tav_people');
        Tavrel::ODBCExecute($db, 'DROP TABLE tav_long');
        is_deeply([Tavrel::ODBCDisconnect($db)], [], 'returns the empty list');
        is_deeply([Tavrel::ODBCGetDSN($db)], [911, 'No such ODBC connection.'], 'the number is unknown afterwards');
        Tavrel::ODBCCleanError(0);
    };
}

1;
