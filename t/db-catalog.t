# The catalog's methods of Tavrel::DB on each back end: columns, primary
# and foreign keys, indexes and types as results, facts about the driver
# and the server through info, the option rules they share with tables,
# and the driver manager's lists as class methods.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of);

my @backends;
BEGIN {
    # Started before the module loads: the driver manager reads the ODBC
    # configuration once.
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel;
use Tavrel::DB;

my %EXPECT = (
    sqlite   => { dbms => 'SQLite',     quote => '"' },
    postgres => { dbms => 'PostgreSQL', quote => '"' },
    mariadb  => { dbms => 'MariaDB',    quote => '`' },
);

# A column of every row of a result, by the driver's (upper-case) name.
sub column_of {
    my ($res, $name) = @_;
    return [map { $_->{$name} } @{ $res->hashes }];
}

for my $be (@backends) {
    my $name = $be->{name};
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do($_) for 'DROP TABLE IF EXISTS cat_child', 'DROP TABLE IF EXISTS cat_parent';
        $db->do('CREATE TABLE cat_parent (id INTEGER NOT NULL PRIMARY KEY, '
            . 'code VARCHAR(10) NOT NULL, note VARCHAR(20))');
        $db->do('CREATE UNIQUE INDEX cat_parent_code ON cat_parent (code)');
        $db->do('CREATE INDEX cat_parent_note ON cat_parent (note)');
        $db->do('CREATE TABLE cat_child (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER, '
            . 'FOREIGN KEY (parent_id) REFERENCES cat_parent (id))');

        my @cases = (
            ['columns in order', sub { $db->columns(table => 'cat_parent') },
                'COLUMN_NAME', [qw(id code note)]],
            ['columns: nullable', sub { $db->columns(table => 'cat_parent') },
                'NULLABLE', [0, 0, 1]],
            ['columns: a column pattern', sub { $db->columns(table => 'cat_parent', column => 'co%') },
                'COLUMN_NAME', ['code']],
            ['columns: an escaped table pattern',
                sub { $db->columns(table => 'cat\_parent', column => 'id') }, 'TABLE_NAME',
                ['cat_parent']],
            ['columns: a table matching nothing', sub { $db->columns(table => 'cat_nothing') },
                'COLUMN_NAME', []],
            ['primary key', sub { $db->primary_keys(table => 'cat_parent') },
                'COLUMN_NAME', ['id']],
            ['primary key: its position', sub { $db->primary_keys(table => 'cat_parent') },
                'KEY_SEQ', [1]],
            ['foreign keys to a table', sub { $db->foreign_keys(pk_table => 'cat_parent') },
                'FKTABLE_NAME', ['cat_child']],
            ['foreign keys to a table: the column',
                sub { $db->foreign_keys(pk_table => 'cat_parent') }, 'FKCOLUMN_NAME', ['parent_id']],
            ['foreign keys of a table', sub { $db->foreign_keys(fk_table => 'cat_child') },
                'PKTABLE_NAME', ['cat_parent']],
            ['foreign keys between two tables',
                sub { $db->foreign_keys(pk_table => 'cat_parent', fk_table => 'cat_child') },
                'PKCOLUMN_NAME', ['id']],
            ['no foreign keys of a table without any',
                sub { $db->foreign_keys(fk_table => 'cat_parent') }, 'PKTABLE_NAME', []],
            ['unique indexes', sub { $db->indexes(table => 'cat_parent', unique => 1) },
                'COLUMN_NAME', [qw(code id)], 'sorted'],
            ['every index', sub { $db->indexes(table => 'cat_parent') },
                'COLUMN_NAME', [qw(code id note)], 'sorted'],
            ['indexes: uniqueness', sub { $db->indexes(table => 'cat_parent', unique => 0) },
                'NON_UNIQUE', [0, 0, 1], 'sorted'],
            ['type_info of one type', sub { $db->type_info(type => 4) },
                'DATA_TYPE', 'all 4'],
        );
        for my $case (@cases) {
            my ($what, $call, $column, $want, $sorted) = @$case;
            my $res = eval { $call->() };
            isa_ok($res, 'Tavrel::DB::Result', $what) or do { diag "$@"; next };
            my $got = column_of($res, $column);
            if (!ref $want) {
                ok(@$got && !grep({ $_ != 4 } @$got), "$what: $want") or diag explain $got;
                next;
            }
            $got = [sort map { $_ // 'undef' } @$got] if $sorted;
            is_deeply($got, $want, $what);
        }

        my $types = $db->type_info->hashes;
        cmp_ok(scalar @$types, '>', 3, 'type_info lists the types');
        ok((grep { $_->{DATA_TYPE} == 12 || $_->{DATA_TYPE} == -9 } @$types),
            'among them a VARCHAR type');

        is($db->info('dbms_name'), $EXPECT{$name}{dbms}, 'info dbms_name');
        is($db->info('identifier_quote_char'), $EXPECT{$name}{quote},
            'info identifier_quote_char');
        like($db->info('dbms_version'), qr/\A\d+\.\d+/, 'info dbms_version');
        like($db->info('driver_name'), qr/\S/, 'info driver_name');
        for my $number (qw(max_column_name_len txn_capable max_statement_len)) {
            like($db->info($number), qr/\A\d+\z/, "info $number is a number");
        }
        cmp_ok($db->info('max_column_name_len'), '>', 0, 'a column name may have characters');
        # MariaDB's keyword list (some 1,100 bytes) is longer than the
        # first buffer: it is asked for again, whole.
        if ($name eq 'mariadb') {
            my $keywords = $db->info('keywords');
            cmp_ok(length $keywords, '>', 1000, 'a long text comes whole');
            like($keywords, qr/\A[A-Z_0-9]+(?:,[A-Z_0-9]+)+\z/, 'as a list of words');
        }

        # The rules every catalog method shares with tables.
        my @refusals = (
            ['an unknown option', sub { $db->columns(tabel => 'x') }, 'HY000',
                qr/unknown columns option 'tabel'/],
            ['an option of another method', sub { $db->primary_keys(column => 'x') }, 'HY000',
                qr/unknown primary_keys option 'column'/],
            ['an unknown tables option', sub { $db->tables(tabel => 'x') }, 'HY000',
                qr/unknown tables option 'tabel'/],
            ['an odd list', sub { $db->indexes('cat_parent') }, 'HY000',
                qr/option => value pairs/],
            ['a NUL in a table', sub { $db->columns(table => "cat_parent\0x") }, '22021',
                qr/the table option holds a NUL byte/],
            ['a NUL in a foreign key table', sub { $db->foreign_keys(fk_table => "a\0") },
                '22021', qr/the fk_table option holds a NUL byte/],
            ['a reference as a name', sub { $db->columns(table => []) }, 'HY000',
                qr/the table option is a reference/],
            ['a type that is no number', sub { $db->type_info(type => 'INTEGER') }, 'HY000',
                qr/SQL type number/],
            ['an unknown info name', sub { $db->info('dbms_nam') }, 'HY000',
                qr/unknown info name 'dbms_nam'/],
            ['info without a name', sub { $db->info }, 'HY000', qr/usage/],
            # Refused by the module itself, the same under both driver
            # managers (iODBC would hand the call on to the driver).
            ['primary_keys without a table', sub { $db->primary_keys }, 'HY009',
                qr/primary_keys needs the table option/],
            ['indexes without a table', sub { $db->indexes(unique => 1) }, 'HY009',
                qr/indexes needs the table option/],
            ['foreign_keys without a table', sub { $db->foreign_keys(pk_schema => 'x') }, 'HY009',
                qr/foreign_keys needs the pk_table or the fk_table option/],
        );
        for my $r (@refusals) {
            my ($what, $call, $state, $text) = @$r;
            my $e = error_of { $call->() };
            isa_ok($e, 'Tavrel::DB::Error', "$what dies") or next;
            is($e->state, $state, "$what: state $state");
            like("$e", $text, "$what: the message");
        }
        is($db->query('SELECT 1')->array->[0], 1, 'the connection goes on');
        $db->disconnect;
        is(error_of { $db->columns(table => 'cat_parent') }->state, '08003',
            'after disconnect: 08003');
        is(error_of { $db->info('dbms_name') }->state, '08003', 'info too');
    };
}

subtest 'drivers and data sources' => sub {
    my @drivers = Tavrel::DB->drivers;
    my %by_name = map { $_->{name} => $_ } @drivers;
    ok($by_name{SQLite3}, 'the SQLite3 driver of the test configuration is listed')
        or diag explain \@drivers;
    if (TavrelTest::driver_manager() eq 'iodbc') {
        # iODBC's list gives each driver its entry of [ODBC Drivers]
        # ("Installed"), not the keys of its section: no pair to read.
        is_deeply($by_name{SQLite3}{attributes}, {}, 'with no attributes under iODBC');
    } else {
        like($by_name{SQLite3}{attributes}{Driver} // '', qr/sqlite3odbc/, 'with its attributes');
    }
    is(scalar(Tavrel::DB->drivers), scalar @drivers, 'in scalar context: how many');
    # The same list as the flat operation's, in the same order.
    my ($err, @flat) = Tavrel::ODBCDrivers();
    is($err, 0, 'ODBCDrivers');
    my @flat_names = @flat[grep { $_ % 2 == 0 } 0 .. $#flat];
    is_deeply([map { $_->{name} } @drivers], \@flat_names, 'the names ODBCDrivers gives');
    my @sources = Tavrel::DB->data_sources;
    my ($source) = grep { $_->{name} eq TavrelTest::DSN } @sources;
    is($source && $source->{driver}, 'SQLite3', 'the data source and its driver');
    SKIP: {
        skip 'no back end', 1 unless @backends;
        my $db = Tavrel::DB->connect($backends[0]{connstr});
        is(scalar($db->data_sources), scalar @sources, 'called on a connection as well');
    }
};

done_testing;
