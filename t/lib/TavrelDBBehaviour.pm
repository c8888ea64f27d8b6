package TavrelDBBehaviour;

# The behaviour of the object interface (Tavrel::DB) every back end must
# show through its own ODBC driver. A per-backend test file starts its back
# end (TavrelBehaviour::configure_server), loads Tavrel::DB and calls
# run_db_behaviour with what it started. Where the drivers legitimately
# differ (SQLSTATEs of driver errors, SQL dialect), the differences are in
# the %DIALECT table below, not in copies of the tests.

use strict;
use warnings;
use Config;
use Data::Dumper ();
use Encode qw(encode_utf8);
use Exporter 'import';
use File::Temp ();
use POSIX ();
use Test::More;
use Time::HiRes ();

our $TODO;

our @EXPORT_OK = qw(run_db_behaviour caught rec_field);

# Per back end: column types, how to count the bytes the database holds, an
# identifier quote, a statement that runs for 5 s or more, SQLSTATE
# patterns of driver errors, and what the back end refuses outright.
my %DIALECT = (
    sqlite => {
        text => 'TEXT', bin => 'BLOB', quote => '"',
        octets => sub { "length(CAST($_[0] AS BLOB))" },
        # No sleep function: a count of some minutes on any machine, so that
        # only the time-out ends it.
        slow => 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c'
            . ' WHERE x < 3000000000) SELECT count(*) FROM c',
        # The SQLite driver reports most errors as HY000.
        syntax => qr/^(?:42|HY000$)/, no_table => qr/^(?:42|HY000$)/,
        constraint => qr/^(?:23|HY000$)/,
        invalid_utf8_text => 1,
        # The driver reads a text value only up to its first 0x00 byte.
        nul_in_text => 'refused',
    },
    postgres => {
        text => 'TEXT', bin => 'BYTEA', quote => '"',
        octets => sub { "octet_length($_[0])" },
        slow => 'SELECT pg_sleep(5)',
        syntax => qr/^42/, no_table => qr/^42/, constraint => qr/^23/,
        # A PostgreSQL text can hold no 0x00 byte (the driver cuts it there).
        nul_in_text => 'refused',
    },
    mariadb => {
        text => 'LONGTEXT', bin => 'LONGBLOB', quote => '`',
        octets => sub { "LENGTH($_[0])" },
        slow => 'SELECT SLEEP(5)',
        syntax => qr/^42/, no_table => qr/^42/, constraint => qr/^23/,
    },
);

# The error a block died with (undef when it lived).
sub caught {
    my ($code) = @_;
    my $ok = eval { $code->(); 1 };
    return undef if $ok;
    return $@ // 'unknown error';
}

# A field of one of ->records (hashrefs or objects are both fine).
sub rec_field {
    my ($rec, $field) = @_;
    return ref $rec eq 'HASH' ? $rec->{$field} : $rec->$field;
}

sub _state { my ($e) = @_; return ref $e && eval { $e->isa('Tavrel::DB::Error') } ? $e->state : undef }

# Checks that $e is a Tavrel::DB::Error whose state matches $state (a text
# or a pattern) and whose message matches $message (optional).
sub _error_ok {
    my ($e, $state, $message, $name) = @_;
    my $isa = ref $e && eval { $e->isa('Tavrel::DB::Error') };
    unless ($isa) {
        fail($name);
        diag(defined $e ? "died with: $e" : 'it did not die');
        return 0;
    }
    my $ok = ref $state ? $e->state =~ $state : $e->state eq $state;
    $ok &&= $e->message =~ $message if $message;
    ok($ok, $name) or diag('got: ' . $e->state . ': ' . $e->message);
    return $ok;
}

# %be: name, connstr (with credentials), server (what start_backend gave;
# undef for SQLite), dsn (optional, a data source name of the same back end).
sub run_db_behaviour {
    my (%be) = @_;
    my $name = $be{name};
    my $d = $DIALECT{$name} or die "no dialect for $name\n";
    my $q = $d->{quote};
    my $connect = sub { Tavrel::DB->connect($be{connstr}, @_) };
    my $db = eval { $connect->() };
    ok($db, "$name: connects") or do { diag $@; return };

    my $value = sub {    # the first value of the first row
        my ($h, $sql, @p) = @_;
        my $row = $h->query($sql, @p)->array;
        return $row ? $row->[0] : undef;
    };
    my $octets = sub {
        my ($table, $col, $id) = @_;
        return $value->($db, 'SELECT ' . $d->{octets}->($col) . " FROM $table WHERE id = ?", $id);
    };
    my $fresh = sub {
        my ($h, $table, $columns) = @_;
        eval { $h->do("DROP TABLE $table") };
        $h->do("CREATE TABLE $table ($columns)");
    };

    subtest "$name: statements, rows and columns" => sub {
        $fresh->($db, 'tav_db', 'id INTEGER PRIMARY KEY, name VARCHAR(30), note VARCHAR(200)');
        is($db->do('INSERT INTO tav_db VALUES (?, ?, ?)', 1, 'Ada', undef), 1, 'do gives the rows inserted');
        $db->do('INSERT INTO tav_db VALUES (?, ?, ?)', $_, "n$_", "x$_") for 2 .. 5;
        is($db->do('UPDATE tav_db SET note = ? WHERE id >= ?', 'u', 3), 3, 'and the rows updated');

        my $res = $db->query('SELECT id, name, note FROM tav_db WHERE id > ? ORDER BY id', 0);
        isa_ok($res, 'Tavrel::DB::Result');
        is_deeply([map { lc } $res->columns], [qw(id name note)], 'column names in order');
        my @info = $res->column_info;
        is(scalar @info, 3, 'column_info describes every column');
        ok(!(grep { !exists $info[0]{$_} } qw(name type type_name size scale nullable)),
            'with name, type, type_name, size, scale and nullable') or diag explain \@info;
        like($info[1]{type}, qr/^-?\d+$/, 'type is an ODBC SQL type number');
        is_deeply($res->array, [1, 'Ada', undef], 'array: a row, NULL as undef');
        is_deeply($res->hash, { id => 2, name => 'n2', note => 'x2' }, 'hash: keyed by name')
            or diag explain 'keys may come in the case the driver gives';
        is_deeply($res->arrays, [[3, 'n3', 'u'], [4, 'n4', 'u'], [5, 'n5', 'u']], 'arrays: the rest');
        is($res->array, undef, 'undef at the end');
        ok(!$res->more, 'more: no further result set');
        is_deeply($db->query('SELECT id FROM tav_db WHERE id < ? ORDER BY id', 3)->hashes,
            [{ id => 1 }, { id => 2 }], 'hashes');

        my $st = $db->prepare('INSERT INTO tav_db (id, name) VALUES (?, ?)');
        isa_ok($st, 'Tavrel::DB::Statement');
        my $ran = 0;
        for my $id (10 .. 59) {
            my $r = $st->execute($id, "p$id");
            $ran++ if $r && $r->rows == 1;
        }
        is($ran, 50, 'a prepared statement runs again and again, each execute a Result with rows');
        is($value->($db, 'SELECT count(*) FROM tav_db WHERE id >= ?', 10), 50, 'all there');

        # A number or a numeric text both find the row: the drivers differ in
        # how picky they are about the parameter type.
        for my $case ([int => 7 * 2], [text => '14'], [float => 14.0], ['text of a float' => '14.0']) {
            my ($kind, $v) = @$case;
            # PostgreSQL itself refuses '14.0' as an integer, as it does in SQL.
            next if $kind eq 'text of a float' && $name eq 'postgres';
            is($value->($db, 'SELECT name FROM tav_db WHERE id = ?', $v), 'p14',
                "WHERE id = ? with a $kind");
        }
        my $big = 4611686018427387904;    # 2**62, beyond 32 bits
        $fresh->($db, 'tav_num', 'id INTEGER, i BIGINT, f DOUBLE PRECISION, n NUMERIC(10,2)');
        $db->do('INSERT INTO tav_num VALUES (?, ?, ?, ?)', 1, $big, 0.5, '2.5');
        $db->do('INSERT INTO tav_num VALUES (?, ?, ?, ?)', 2, -1, -1.25e10, 3);
        for my $case ([text => '2.5'], [float => 2.5], [int => 3]) {
            is($value->($db, 'SELECT id FROM tav_num WHERE n = ?', $case->[1]), $case->[1] == 3 ? 2 : 1,
                "WHERE n = ? on a NUMERIC column with a $case->[0]");
        }
        my $rows = $db->query('SELECT i, f FROM tav_num ORDER BY id')->arrays;
        is("$rows->[0][0]", '4611686018427387904', 'a 64-bit integer whole');
        ok($rows->[0][1] == 0.5 && $rows->[1][0] == -1 && $rows->[1][1] == -1.25e10, 'floats and negatives')
            or diag explain $rows;

        my $tables = $db->tables(table => 'tav_d%', type => 'TABLE');
        isa_ok($tables, 'Tavrel::DB::Result', 'tables');
        my @names = map { lc($_->{TABLE_NAME} // $_->{table_name} // '') } @{ $tables->hashes };
        ok((grep { $_ eq 'tav_db' } @names), 'lists the table') or diag explain \@names;
    };

    subtest "$name: hostile texts through placeholders" => sub {
        $fresh->($db, 'tav_h', "id INTEGER, v $d->{text}");
        my @cases = (
            [quote          => "O'Reilly"],
            [quotes         => "''''"],
            [double_quotes  => '"x" ""'],
            [injection      => "'; DROP TABLE tav_h; --"],
            [injection2     => "x'); DELETE FROM tav_h; --"],
            [question_mark  => "? '?' \"?\""],
            [backslash      => "a\\'b\\"],
            [percent        => '%_%'],
            [controls       => "\n\r\t\x1a\x7f"],
            [nul            => "a\x00b"],
            [nul_only       => "\x00"],
            [nul_and_quotes => "\x00'\x00; DROP TABLE tav_h; --\x00"],
            [empty          => ''],
            [megabyte       => ("0123456789'\"; --" x 65536) . 'end'],
        );
        my $id = 0;
        for my $case (@cases) {
            my ($label, $text) = @$case;
            $id++;
            my $has_nul = $text =~ /\x00/;
            if ($has_nul && ($d->{nul_in_text} // '') eq 'refused') {
                # Never sent cut at the NUL: refused, pointing at binary.
                _error_ok(caught(sub { $db->do('INSERT INTO tav_h VALUES (?, ?)', $id, $text) }),
                    '22021', qr/value 2 holds a NUL byte.*Tavrel::DB->binary/, "$label: refused");
                next;
            }
            my $e = caught(sub { $db->do('INSERT INTO tav_h VALUES (?, ?)', $id, $text) });
            ok(!$e, "$label: inserted") or do { diag "$e"; next };
            my $got = $value->($db, 'SELECT v FROM tav_h WHERE id = ?', $id);
            ok(defined $got && $got eq $text, "$label: comes back byte for byte ("
                . length($text) . ' characters)')
                or diag 'got ' . (defined $got ? length($got) . ' characters' : 'undef');
            is($octets->('tav_h', 'v', $id), length($text), "$label: the database holds its bytes");
            next if length($text) > 1000;
            my $found = $db->query('SELECT id FROM tav_h WHERE v = ?', $text)->arrays;
            ok((grep { $_->[0] == $id } @$found), "$label: found by value") or diag explain $found;
        }
        my $count = eval { $value->($db, 'SELECT count(*) FROM tav_h') };
        ok($count && $count >= 10, "the table survives, with its rows ($count)") or diag $@;
    };

    subtest "$name: NULL in every column type" => sub {
        my %type = (i => 'INTEGER', b => 'BIGINT', f => 'DOUBLE PRECISION', n => 'NUMERIC(10,2)',
            s => 'VARCHAR(20)', t => $d->{text}, x => $d->{bin}, d => 'DATE');
        my @cols = sort keys %type;
        $fresh->($db, 'tav_null', join ', ', 'id INTEGER', map { "$_ $type{$_}" } @cols);
        my $marks = join ', ', ('?') x (@cols + 1);
        $db->do("INSERT INTO tav_null VALUES ($marks)", 1, (undef) x @cols);
        my $row = $db->query('SELECT ' . join(', ', @cols) . ' FROM tav_null WHERE id = ?', 1)->hash;
        is_deeply({ map { lc($_) => $row->{$_} } keys %$row }, { map { $_ => undef } @cols },
            'undef in, undef out, in every column');
        is($value->($db, 'SELECT count(*) FROM tav_null WHERE ' . join(' AND ', map { "$_ IS NULL" } @cols)),
            1, 'the database holds NULLs');
        $db->do('INSERT INTO tav_null (id, x) VALUES (?, ?)', 2, Tavrel::DB->binary(undef));
        is($value->($db, 'SELECT count(*) FROM tav_null WHERE id = ? AND x IS NULL', 2), 1,
            'binary(undef) is NULL too');
        my $st = $db->prepare('SELECT id FROM tav_null WHERE s IS NULL AND ? IS NULL ORDER BY id');
        is_deeply($st->execute(undef)->arrays, [[1], [2]], 'undef binds NULL in a condition too')
            if $name ne 'postgres';    # psqlODBC cannot type a bare "? IS NULL"
    };

    subtest "$name: binary values" => sub {
        $fresh->($db, 'tav_bin', "id INTEGER, b $d->{bin}");
        my $all = join '', map { chr } 0 .. 255;
        my @cases = (
            [zero     => "\x00"],
            [ff       => "\xff"],
            [mixed    => "\x00\xff\x00\xff'\\"],
            [all      => $all],
            [long     => $all x 300 . "\x00\xff"],    # 76 802 bytes, more than 64 KB
            [megabyte => ("\xff\x00" x 524288)],
        );
        my $id = 0;
        for my $case (@cases) {
            my ($label, $bytes) = @$case;
            $id++;
            my $e = caught(sub {
                $db->do('INSERT INTO tav_bin VALUES (?, ?)', $id, Tavrel::DB->binary($bytes)) });
            ok(!$e, "$label: inserted") or do { diag "$e"; next };
            my $got = $value->($db, 'SELECT b FROM tav_bin WHERE id = ?', $id);
            ok(defined $got && $got eq $bytes, "$label: raw bytes back, not hex (" . length($bytes) . ')')
                or diag 'got ' . (defined $got ? length($got) . ' bytes: ' . substr($got, 0, 16) : 'undef');
            ok(defined $got && !utf8::is_utf8($got), "$label: as bytes (no UTF-8 flag)");
            is($octets->('tav_bin', 'b', $id), length($bytes), "$label: the database holds the bytes");
        }
        my $st = $db->prepare('SELECT b FROM tav_bin WHERE id = ?');
        my $stmt_got = $st->execute(4)->array;
        ok($stmt_got && $stmt_got->[0] eq $all, 'through a prepared statement as well');
    };

    subtest "$name: UTF-8" => sub {
        $fresh->($db, 'tav_u', "id INTEGER, v $d->{text}");
        my $plain = "caf\x{e9}";             # four bytes in memory, no flag
        my $flagged = $plain;
        utf8::upgrade($flagged);             # the same characters, stored as UTF-8
        ok(!utf8::is_utf8($plain) && utf8::is_utf8($flagged) && $plain eq $flagged, 'the two strings');
        my @cases = ([unflagged => $plain, 5], [flagged => $flagged, 5],
            [wide => "\x{263a} \x{1F600} \x{e9}", 11], [ascii => 'plain', 5]);
        my $id = 0;
        for my $case (@cases) {
            my ($label, $text, $bytes) = @$case;
            $id++;
            $db->do('INSERT INTO tav_u VALUES (?, ?)', $id, $text);
            is($octets->('tav_u', 'v', $id), $bytes, "$label: the database receives $bytes UTF-8 bytes");
            my $got = $value->($db, 'SELECT v FROM tav_u WHERE id = ?', $id);
            is($got, $text, "$label: comes back equal");
            ok(utf8::is_utf8($got) || $got !~ /[^\x00-\x7f]/, "$label: decoded");
        }
        is($value->($db, 'SELECT count(*) FROM tav_u WHERE v = ?', $flagged), 2,
            'both forms find both rows');
        for my $case ([unflagged => $plain], [flagged => $flagged]) {
            my $sql = 'SELECT ' . $d->{octets}->("'$case->[1]'");
            is($value->($db, $sql), 5, "an SQL text holding the $case->[0] string is sent as UTF-8");
        }
        my $col = "caf\x{e9}";
        my $res = $db->query("SELECT 1 AS $q$col$q");
        is(($res->columns)[0], $col, 'column names come back decoded');
        ok(utf8::is_utf8(($res->columns)[0]), 'with the flag on');
        $res->finish;

        SKIP: {
            skip "$name refuses text that is not UTF-8", 2 unless $d->{invalid_utf8_text};
            my $got = $value->($db, "SELECT CAST(X'FF41FE' AS TEXT)");
            is($got, "\xffA\xfe", 'a text that is not UTF-8 comes back as its bytes');
            ok(!utf8::is_utf8($got), 'without the flag');
        }

        my $raw = $connect->(utf8 => 0);
        my $bytes = encode_utf8("caf\x{e9} \x{263a}");    # 9 bytes
        $raw->do('INSERT INTO tav_u VALUES (?, ?)', 20, $bytes);
        is($octets->('tav_u', 'v', 20), 9, 'utf8 => 0: bytes in as they are');
        my $got = $value->($raw, 'SELECT v FROM tav_u WHERE id = ?', 20);
        is($got, $bytes, 'utf8 => 0: bytes out');
        ok(!utf8::is_utf8($got), 'utf8 => 0: no flag');
        is($value->($db, 'SELECT v FROM tav_u WHERE id = ?', 20), "caf\x{e9} \x{263a}",
            'the same row read with utf8 => 1 is decoded');
        SKIP: {
            skip "$name refuses text that is not UTF-8", 1 unless $d->{invalid_utf8_text};
            # A flagged parameter is downgraded: the same 4 bytes as the unflagged one.
            $raw->do('INSERT INTO tav_u VALUES (?, ?)', 21, $flagged);
            is($octets->('tav_u', 'v', 21), 4, 'utf8 => 0: a flagged text of Latin-1 characters is downgraded');
        }
        # Characters beyond 0xFF cannot be downgraded: 22018, or sent as UTF-8.
        my $e = caught(sub { $raw->do('INSERT INTO tav_u VALUES (?, ?)', 22, "\x{263a}") });
        ok($e ? _state($e) && _state($e) eq '22018' : $octets->('tav_u', 'v', 22) == 3,
            'utf8 => 0: a wide character is refused with 22018 or sent as UTF-8')
            or diag $e ? "$e" : 'sent as ' . $octets->('tav_u', 'v', 22) . ' bytes';
        $raw->disconnect;
    };

    subtest "$name: long values and max_value_bytes" => sub {
        $fresh->($db, 'tav_long', "id INTEGER, v $d->{text}, b $d->{bin}");
        my %text = (
            1 => 'x' x 100_000,
            2 => ("\x{e9}" x 150_000) . 'end',    # two-byte characters across every read
            3 => join('', map { chr(0x263a) . $_ } 1 .. 30_000),
        );
        $db->do('INSERT INTO tav_long VALUES (?, ?, ?)', $_, $text{$_}, undef) for sort keys %text;
        for my $id (sort keys %text) {
            my $got = $value->($db, 'SELECT v FROM tav_long WHERE id = ?', $id);
            ok(defined $got && $got eq $text{$id}, "text $id comes back whole (" . length($text{$id})
                . ' characters, ' . length(encode_utf8($text{$id})) . ' bytes)')
                or diag 'got ' . (defined $got ? length $got : 'undef');
        }
        $db->do('INSERT INTO tav_long VALUES (?, ?, ?)', 10, 'a' x 1000, Tavrel::DB->binary("\xff" x 1000));
        $db->do('INSERT INTO tav_long VALUES (?, ?, ?)', 11, 'a' x 1001, Tavrel::DB->binary("\xff" x 1001));

        my $cut = $connect->(max_value_bytes => 1000);
        is(length($value->($cut, 'SELECT v FROM tav_long WHERE id = ?', 10)), 1000,
            'max_value_bytes: a value of that many bytes is read');
        for my $case ([text => 'v'], [binary => 'b']) {
            my ($label, $col) = @$case;
            my $e = caught(sub { $value->($cut, "SELECT $col FROM tav_long WHERE id = ?", 11) });
            _error_ok($e, '01004', undef, "max_value_bytes: a longer $label value is an error 01004");
        }
        is($value->($cut, 'SELECT id FROM tav_long WHERE id = ?', 11), 11, 'and the connection goes on');
        $cut->disconnect;
    };

    subtest "$name: transactions" => sub {
        $fresh->($db, 'tav_tx', 'id INTEGER');
        my $other = eval { $connect->() };
        my $count = sub { $value->($_[0], 'SELECT count(*) FROM tav_tx') };
        is($db->autocommit, 1, 'autocommit is on at first');
        $db->begin;
        ok(!$db->autocommit, 'begin turns it off');
        $db->do('INSERT INTO tav_tx VALUES (?)', 1);
        is($count->($db), 1, 'the own connection sees its change');
        SKIP: {
            skip "no second connection: $@", 1 unless $other;
            is($count->($other), 0, 'a second connection does not see it before commit');
        }
        $db->commit;
        is($db->autocommit, 1, 'commit turns autocommit back on');
        SKIP: {
            skip 'no second connection', 1 unless $other;
            is($count->($other), 1, 'the second connection sees it after commit');
        }
        $db->begin;
        $db->do('INSERT INTO tav_tx VALUES (?)', 2);
        $db->rollback;
        is($db->autocommit, 1, 'rollback turns autocommit back on');
        is($count->($db), 1, 'rollback undoes the change');
        SKIP: {
            skip 'no second connection', 1 unless $other;
            is($count->($other), 1, 'seen from the second connection too');
        }
        $db->autocommit(0);
        is($db->autocommit, 0, 'autocommit(0)');
        $db->do('INSERT INTO tav_tx VALUES (?)', 3);
        $db->rollback;
        is($db->autocommit, 0, 'stays off across a rollback when set by autocommit(0)');
        $db->do('INSERT INTO tav_tx VALUES (?)', 4);
        $db->commit;
        SKIP: {
            skip 'no second connection', 1 unless $other;
            is($count->($other), 2, 'a commit under autocommit(0) is seen');
        }
        $db->autocommit(1);
        is($db->autocommit, 1, 'autocommit(1)');
        $db->do('INSERT INTO tav_tx VALUES (?)', 5);
        SKIP: {
            skip 'no second connection', 1 unless $other;
            is($count->($other), 3, 'with autocommit on, every statement is committed at once');
        }
        $other->disconnect if $other;
    };

    subtest "$name: time-outs" => sub {
        plan skip_all => "no long-running statement on $name" unless $d->{slow};
        my $check = sub {
            my ($h, $label, $run) = @_;
            my $t0 = Time::HiRes::time();
            my $e = caught($run);
            my $took = Time::HiRes::time() - $t0;
            ok(_state($e), "$label: dies with a state" . (_state($e) ? ' (' . _state($e) . ')' : ''))
                or diag defined $e ? "$e" : 'it ran to its end';
            SKIP: {
                # valgrind runs one thread at a time, so the watchdog's turn
                # comes late; only the state and the recovery count there.
                skip 'timings mean nothing under valgrind', 1
                    if ($ENV{LD_PRELOAD} // '') =~ /vgpreload/;
                cmp_ok($took, '<', 4.5, "$label: well before the statement's end (5 s or more)");
            }
            note sprintf '%s: %s after %.2f s', $label, defined $e ? "$e" : 'no error', $took;
            is($value->($h, 'SELECT 7'), 7, "$label: the connection is usable afterwards");
        };
        my $short = $connect->(query_timeout => 1);
        $check->($short, 'query_timeout => 1', sub { $short->query($d->{slow})->arrays });
        $short->disconnect;
        my $st = $db->prepare($d->{slow});
        $st->timeout(1);
        $check->($db, '$st->timeout(1)', sub { $st->execute->arrays });
    };

    subtest "$name: several result sets" => sub {
        my $single = $db->query('SELECT 1');
        $single->arrays;
        ok(!$single->more, 'a single result set: more is false');
        if ($name eq 'postgres') {
            my $res = $db->query('SELECT 1 AS a; SELECT 2 AS b, 3 AS c');
            is_deeply($res->arrays, [[1]], 'first result set');
            ok($res->more, 'more: there is a second');
            is_deeply([$res->columns], [qw(b c)], 'with its own columns');
            is_deeply($res->arrays, [[2, 3]], 'second result set');
            ok(!$res->more, 'then no more');
            $db->query('SELECT 1; SELECT 2')->array;    # the rest left unread
            is($value->($db, 'SELECT 3'), 3, 'a batch left unread leaves the connection usable');
            _error_ok(caught(sub { $db->do('SELECT 1; SELECT * FROM tav_no_such_table') }),
                $d->{no_table}, undef, 'a failing second statement of a batch fails do');
        }
        if ($name eq 'mariadb') {
            eval { $db->do('DROP PROCEDURE tav_two') };
            $db->do('CREATE PROCEDURE tav_two() BEGIN SELECT 1 AS a; SELECT 2 AS b, 3 AS c; END');
            my $res = $db->query('CALL tav_two()');
            is_deeply($res->arrays, [[1]], 'procedure: first result set');
            ok($res->more, 'more: there is a second');
            is_deeply([$res->columns], [qw(b c)], 'with its own columns');
            is_deeply($res->arrays, [[2, 3]], 'procedure: second result set');
            # A procedure call ends with its own status result, without columns.
            my $extra = 0;
            $extra++ while $extra < 5 && $res->more && !$res->columns;
            ok($extra <= 1, "then at most the call's status result ($extra), and no more");

            (my $multi = $be{connstr}) =~ s/OPTION=(\d+)/'OPTION=' . ($1 | 67108864)/e;
            my $batch_db = Tavrel::DB->connect($multi);
            for my $round (1 .. 3) {
                my $left = $batch_db->query('SELECT 1; SELECT 2; SELECT 3');
                $left->array if $round == 2;    # read a little, or nothing
                undef $left if $round == 3;
                is($value->($batch_db, 'SELECT 4'), 4, "a batch left unread (round $round) leaves the connection usable");
            }
            my $st = $batch_db->prepare('SELECT 5; SELECT 6');
            $st->execute->array;
            is_deeply($st->execute->arrays, [[5]], 'running a batch statement again closes the unread rest');
            is($value->($batch_db, 'SELECT 7'), 7, 'and the connection goes on');
            # The second statement's error may come with the execute or only
            # with SQLMoreResults; either way it must come.
            _error_ok(caught(sub { $batch_db->do('SELECT 1; SELECT * FROM tav_no_such_table') }),
                $d->{no_table}, undef, 'a failing second statement of a batch fails do');
            _error_ok(caught(sub {
                my $r = $batch_db->query('SELECT 1; SELECT * FROM tav_no_such_table');
                $r->arrays;
                $r->more;
                $r->arrays;
            }), $d->{no_table}, undef, 'and the batch read by hand');
            is($value->($batch_db, 'SELECT 8'), 8, 'the connection goes on');
            $batch_db->disconnect;
        }
    };

    subtest "$name: two live results on one connection" => sub {
        $fresh->($db, 'tav_two', 'id INTEGER');
        $db->do('INSERT INTO tav_two VALUES (?)', $_) for 1 .. 20;
        my $up = $db->query('SELECT id FROM tav_two ORDER BY id');
        my $down = $db->prepare('SELECT id FROM tav_two ORDER BY id DESC')->execute;
        my @pairs;
        while (my $a = $up->array) {
            my $b = $down->array or last;
            push @pairs, "$a->[0]:$b->[0]";
            is($value->($db, 'SELECT count(*) FROM tav_two'), 20, 'a third statement in between')
                if $a->[0] == 10;
        }
        is_deeply(\@pairs, [map { $_ . ':' . (21 - $_) } 1 .. 20], 'read interleaved, each whole');
    };

    subtest "$name: adopting a flat connection" => sub {
        my ($n, $err, $text) = Tavrel::ODBCConnect($be{connstr});
        ok($n > 0, 'a flat connection') or return diag "$err $text";
        my $adopted = Tavrel::DB->adopt($n);
        isa_ok($adopted, 'Tavrel::DB');
        is($value->($adopted, 'SELECT ?', 'adopted'), 'adopted', 'the object runs statements on it');
        my @flat = Tavrel::ODBCExecute($n, 'SELECT 2');
        is($flat[0], 0, 'the flat operations still work on the number');
        is((Tavrel::ODBCFetch($n))[1], 2, 'and fetch');
        undef $adopted;
        ok((grep { $_ == $n } Tavrel::ODBCGetConnections()), 'the object going away leaves the number open');
        is((Tavrel::ODBCExecute($n, 'SELECT 3'))[0], 0, 'and working');
        Tavrel::DB->adopt($n)->disconnect;
        ok((grep { $_ == $n } Tavrel::ODBCGetConnections()), 'so does its disconnect');
        is((Tavrel::ODBCExecute($n, 'SELECT 3'))[0], 0, 'still working');

        my $again = Tavrel::DB->adopt($n);
        my $res = $again->query('SELECT 1 UNION ALL SELECT 2');
        my $st = $again->prepare('SELECT 1');
        Tavrel::ODBCDisconnect($n);
        for my $case ([query => sub { $again->query('SELECT 1') }], [result => sub { $res->array }],
                      [statement => sub { $st->execute }], [do => sub { $again->do('SELECT 1') }]) {
            _error_ok(caught($case->[1]), '08003', qr/connection is closed/,
                "after ODBCDisconnect: $case->[0] dies 08003");
        }
        undef $res; undef $st; undef $again;
        pass('and the objects go away without harm');
        _error_ok(caught(sub { Tavrel::DB->adopt($n) }), qr/^\w{5}$/, undef,
            'adopting a number that is not open dies with a state');
        Tavrel::ODBCCleanError(0);
    };

    subtest "$name: stale objects" => sub {
        my $h = $connect->();
        my $st = $h->prepare('SELECT 1 UNION ALL SELECT 2');
        my $first = $st->execute;
        is_deeply($first->array, [1], 'a result');
        my $second = $st->execute;
        _error_ok(caught(sub { $first->array }), 'HY010', qr/result is closed/,
            're-executing the statement closes its old result: HY010');
        is_deeply($second->arrays, [[1], [2]], 'the new result reads from the start');
        for my $round (1 .. 3) {
            my $part = $h->query('SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3');
            $part->array;    # left unread, then gone
        }
        is($value->($h, 'SELECT 4'), 4, 'results dropped half read leave the connection usable');
        my $res = $h->query('SELECT 1 UNION ALL SELECT 2');
        $h->disconnect;
        for my $case ([result => sub { $res->array }], [statement => sub { $st->execute }],
                      [connection => sub { $h->query('SELECT 1') }], [more => sub { $res->more }]) {
            _error_ok(caught($case->[1]), '08003', qr/connection is closed/,
                "after disconnect: $case->[0] dies 08003");
        }
        ok(!caught(sub { $h->disconnect }), 'a second disconnect does no harm');
        undef $res; undef $st; undef $first; undef $second; undef $h;
        pass('nothing crashes as they go away');
    };

    subtest "$name: errors" => sub {
        $fresh->($db, 'tav_err', 'id INTEGER PRIMARY KEY, v VARCHAR(10) NOT NULL');
        $db->do('INSERT INTO tav_err VALUES (?, ?)', 1, 'one');
        my @cases = (
            ['bad SQL'            => $d->{syntax},     sub { $db->query('SELEC 1 FROM') }],
            ['unknown table'      => $d->{no_table},   sub { $db->query('SELECT * FROM tav_no_such_table') }],
            ['unknown column'     => $d->{syntax},     sub { $db->query('SELECT no_such_col FROM tav_err') }],
            ['duplicate key'      => $d->{constraint}, sub { $db->do('INSERT INTO tav_err VALUES (?, ?)', 1, 'x') }],
            ['NOT NULL violated'  => $d->{constraint}, sub { $db->do('INSERT INTO tav_err VALUES (?, ?)', 2, undef) }],
            ['too many values'    => '07002', sub { $db->do('SELECT ?', 1, 2) }],
            ['too few values'     => '07002', sub { $db->query('SELECT id FROM tav_err WHERE id = ? OR id = ?', 1) }],
            ['values, no marks'   => '07002', sub { $db->do('DELETE FROM tav_err', 1) }],
            ['statement, too few' => '07002', sub { $db->prepare('SELECT ?')->execute }],
        );
        for my $case (@cases) {
            my ($label, $state, $code) = @$case;
            my $e = caught($code);
            _error_ok($e, $state, undef, "$label: dies with state " . (ref $state ? 'of its class' : $state))
                or next;
            my $line = "$e";
            like($line, qr/\A[^\n]+\n\z/, "$label: stringifies to one line, with its newline");
            like($line, qr/ at \Q${\ __FILE__}\E line \d+\.\n\z/,
                "$label: ending with the caller's file and line");
            ok(defined $e->sql && index($line, ' in "' . $e->sql . '" at ') > 0,
                "$label: showing the statement (" . ($e->sql // 'none') . ')');
            like($line, qr/\Q[state ${\ $e->state}]\E/, "$label: naming the state");
            note "$label: $line";
            like($e->native // '', qr/^-?\d+$/, "$label: a native number");
            my $records = $e->records;
            ok(ref $records eq 'ARRAY' && @$records >= 1 && rec_field($records->[0], 'state') eq $e->state,
                "$label: records, the first one the error itself");
            ok(!(grep { !defined rec_field($_, 'state') || !defined rec_field($_, 'message') } @$records),
                "$label: every record has a state and a message");
            next if $state eq '07002';    # found before any ODBC call
            like($e->call // '', qr/^SQL[A-Z]\w+$/, "$label: names the ODBC call (" . ($e->call // '') . ')');
            like($line, qr/\(\Q${\ $e->call}\E\) in "/, "$label: the call comes before the statement");
        }
        is($db->query('SELECT count(*) FROM tav_err')->array->[0], 1, 'nothing of the failures was kept');
        is($db->do('DELETE FROM tav_err WHERE id = ?', 1), 1, 'and the connection goes on');
    };

    subtest "$name: the password never shows" => sub {
        unless ($be{server}) {
            # The driver ignores UID and PWD: what matters is that a value
            # holding ; } { or blanks cannot add attributes of its own.
            my $dir = File::Temp::tempdir('tavrel-pwd-XXXXXX', TMPDIR => 1, CLEANUP => 1);
            $fresh->($db, 'tav_marker', 'x INTEGER');
            for my $pw ("p;Database=$dir/a.db;", "a}b;Database=$dir/b.db", " c;Database=$dir/c.db ",
                        "{d};Database=$dir/d.db") {
                my $h = Tavrel::DB->connect($be{connstr}, user => "u;Database=$dir/u.db", password => $pw);
                ok(!caught(sub { $h->query('SELECT x FROM tav_marker') }),
                    "password '$pw': still the same database");
                my $printed = join "\n", "$h", Data::Dumper->new([$h])->Useqq(1)->Dump;
                unlike($printed, qr/\Q$pw\E/, 'and it shows nowhere in the object');
                $h->disconnect;
            }
            is_deeply([glob "$dir/*"], [], 'no database file was made from the values');
            eval { $db->do('DROP TABLE tav_marker') };
            return;
        }
        (my $bare = $be{connstr}) =~ s/(?:UID|PWD)=[^;]*;//gi;
        my $good = $be{server}{password};
        my $h = Tavrel::DB->connect($bare, user => $be{server}{user}, password => $good);
        is($value->($h, 'SELECT 1'), 1, 'user => and password => log in');
        my @objects = ($h, $h->query('SELECT 1'), $h->prepare('SELECT 1'));
        my $printed = join "\n", map { ("$_", Data::Dumper->new([$_])->Useqq(1)->Dump) } @objects;
        unlike($printed, qr/\Q$good\E/, 'no object prints or holds it');
        $h->disconnect;

        for my $bad ('Wrong' . $good, "w;r}o{ng $good ") {
            my $e = caught(sub { Tavrel::DB->connect($bare, user => $be{server}{user}, password => $bad) });
            _error_ok($e, qr/^(?:28|08)/, undef, 'a wrong password is refused with a state');
            next unless ref $e;
            (my $core = $bad) =~ s/^\s+|\s+$//g;
            my $all = join "\n", "$e", $e->message, map({ rec_field($_, 'message') } @{ $e->records || [] }),
                Data::Dumper->new([$e])->Useqq(1)->Dump;
            unlike($all, qr/\Q$core\E|\Q$good\E/,
                'the error (text, records, object) holds neither the password nor the right one');
            note "$e";
        }
    };

    subtest "$name: fork" => sub {
        my $res = $db->query('SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3');
        is_deeply($res->array, [1], 'a result begun before the fork');
        my $st = $db->prepare('SELECT ?');
        pipe(my $rd, my $wr) or die "pipe: $!";
        my $pid = fork;
        die "fork: $!" unless defined $pid;
        if ($pid == 0) {
            close $rd;
            Test::More->builder->no_ending(1);
            my @seen;
            for my $case ([query => sub { $db->query('SELECT 1') }], [result => sub { $res->array }],
                          [statement => sub { $st->execute(1) }]) {
                my $e = caught($case->[1]);
                push @seen, "$case->[0]=" . (ref $e ? $e->state . ' ' . $e->message : defined $e ? "other: $e" : 'lived');
            }
            print {$wr} join("\n", @seen), "\n";
            close $wr;
            exit 0;    # global destruction of the inherited objects
        }
        close $wr;
        my @seen = <$rd>;
        close $rd;
        waitpid $pid, 0;
        is($?, 0, 'the child ends cleanly');
        chomp @seen;
        is_deeply(\@seen, [map { "$_=HY000 object belongs to another process" } qw(query result statement)],
            'in the child, every inherited object dies HY000');
        is_deeply($res->arrays, [[2], [3]], 'the parent reads on where it was');
        is($value->($db, 'SELECT 5'), 5, "the child's exit left the parent's session open");
        is_deeply($st->execute(6)->arrays, [[6]], "and the parent's statement");
    };

    subtest "$name: threads" => sub {
        plan skip_all => 'perl without ithreads' unless $Config{useithreads};
        plan skip_all => 'threads.pm not loaded by the test' unless $INC{'threads.pm'};
        my $res = $db->query('SELECT 1 UNION ALL SELECT 2');
        $res->array;
        my $st = $db->prepare('SELECT 1');
        my $thr = threads->create(sub {
            my @seen;
            for my $case ([query => sub { $db->query('SELECT 1') }], [result => sub { $res->array }],
                          [statement => sub { $st->execute }]) {
                my $e = caught($case->[1]);
                push @seen, "$case->[0]=" . (ref $e && eval { $e->isa('Tavrel::DB::Error') }
                    ? $e->state . ' ' . $e->message : defined $e ? "other: $e" : 'lived');
            }
            return join "\n", @seen;    # the thread's copies go away here
        });
        my $seen = $thr->join;
        is_deeply([split /\n/, $seen // ''],
            [map { "$_=HY000 object belongs to another thread" } qw(query result statement)],
            'in a new thread, every inherited object dies HY000');
        is_deeply($res->arrays, [[2]], "the thread's copies going away left the result alone");
        is($value->($db, 'SELECT 8'), 8, 'and the connection');

        # One flat connection, used flat by one thread and adopted by
        # another at the same time: every answer must stay whole.
        my ($n) = Tavrel::ODBCConnect($be{connstr});
        my $flat = threads->create(sub {
            my $bad = 0;
            for my $i (1 .. 200) {
                my ($e) = Tavrel::ODBCExecute($n, "SELECT $i");
                my ($fe, $v) = Tavrel::ODBCFetch($n);
                $bad++ if $e || $fe || $v != $i;
            }
            return $bad;
        });
        my $object = threads->create(sub {
            my $mine = Tavrel::DB->adopt($n);
            my $bad = 0;
            for my $i (1 .. 200) {
                my $row = eval { $mine->query('SELECT ?, ?', $i, "t$i")->array };
                $bad++ unless $row && $row->[0] == $i && $row->[1] eq "t$i";
            }
            return $bad;
        });
        is_deeply([$flat->join, $object->join], [0, 0],
            'flat and object calls on one adopted connection from two threads never mix');
        Tavrel::ODBCDisconnect($n);
    };

    subtest "$name: by data source name" => sub {
        plan skip_all => 'no data source name given' unless $be{dsn};
        my $h = Tavrel::DB->connect($be{dsn});
        is($value->($h, 'SELECT 1'), 1, 'a bare data source name connects');
        $h->disconnect;
    };

    for my $t (qw(tav_db tav_num tav_h tav_null tav_bin tav_u tav_long tav_tx tav_two tav_err)) {
        eval { $db->do("DROP TABLE $t") };
    }
    eval { $db->do('DROP PROCEDURE tav_two') } if $name eq 'mariadb';
    $db->disconnect;
}

1;
