package TavrelRowsets;

# How Tavrel::DB results read rows (bound columns, blocks of rows, values
# read again when cut), the same on every back end: every shape (array and
# hash loops, arrays, hashes, bind + fetch) under every fetch path (the
# connect option fetch => auto | blocks | rows | getdata) returns what a
# row-by-row SQLGetData read returns, on tables whose declared sizes say
# little about their values. A per-backend test file starts its back end
# and calls run_rowsets.

use strict;
use warnings;
use utf8;
use Exporter 'import';
use Test::More;

our @EXPORT_OK = qw(run_rowsets);

my @MODES = qw(auto blocks rows getdata);

# Column types per back end, and what auto is expected to choose.
my %DIALECT = (
    sqlite => {
        text => 'TEXT', bin => 'BLOB', sbin => 'BLOB', dbl => 'DOUBLE',
        # Declared sizes bind nothing in SQLite: rows are fetched again alone.
        plain => qr/^blocks of \d+ rows \(cut rows fetched again\)/,
        long => qr/^rows, /,
    },
    postgres => {
        text => 'TEXT', bin => 'BYTEA', sbin => 'BYTEA', dbl => 'DOUBLE PRECISION',
        plain => qr/^blocks of \d+ rows \(cut values re-read in place\)/,
        long => qr/^blocks of \d+ rows \(cut values re-read in place\)/,
        batches => 1,
    },
    mariadb => {
        text => 'MEDIUMTEXT', bin => 'LONGBLOB', sbin => 'VARBINARY(16)', dbl => 'DOUBLE',
        # Its driver cannot read a value again inside a block.
        plain => qr/^blocks of \d+ rows, 5 of 5 columns bound$/,
        long => qr/^rows, /,
    },
);

# Rows where long values fall at the edges of blocks of 256 and inside them.
my %LONG = map { $_ => 1 } 3, 255, 256, 257, 511;

sub _mixed_rows {
    my ($name) = @_;
    my @rows;
    for my $id (1 .. 600) {
        if ($id % 97 == 0) {
            push @rows, [$id, (undef) x 6];
            next;
        }
        # SQLite keeps any length in a VARCHAR(10); the servers keep ten
        # characters, here of four bytes each in UTF-8.
        my $short = $LONG{$id} ? ($name eq 'sqlite' ? 'v' x 5000 : "\x{1F600}" x 10)
            : $id % 5 == 0 ? '' : "é$id";
        my $text = $LONG{$id} ? 'long text ' x (7000 + $id) : $id % 7 == 0 ? '' : "text $id ünï";
        my $bin = $id % 11 == 0 ? '' : "\0" . ("\x7f" x ($id % 14)) . "\0\xff";
        my $lbin = $id % 50 == 0 ? ("\0" x 70000) . "\x01" : "\0\0ab";
        my $num = sprintf '%d.%02d', $id * 1000 - 300000, $id % 100;
        my $date = sprintf '20%02d-%02d-%02d', $id % 100, 1 + $id % 12, 1 + $id % 28;
        push @rows, [$id, $short, $text, $bin, $lbin, $num, $date];
    }
    return \@rows;
}

sub _load {
    my ($db, $d, $name) = @_;
    for my $t (qw(rs_mixed rs_plain rs_nulls rs_wide)) { eval { $db->do("DROP TABLE $t") } }
    $db->do("CREATE TABLE rs_mixed (id INTEGER, v VARCHAR(10), t $d->{text}, b $d->{sbin},"
        . " lb $d->{bin}, n NUMERIC(10,2), d DATE)");
    my $rows = _mixed_rows($name);
    $db->begin;
    for my $r (@$rows) {
        my ($id, $v, $t, $b, $lb, $n, $date) = @$r;
        my $lit = sub { defined $_[0] ? "'$_[0]'" : 'NULL' };
        $db->do("INSERT INTO rs_mixed VALUES (?, ?, ?, ?, ?, @{[$lit->($n)]}, @{[$lit->($date)]})",
            $id, $v, $t, map { defined $_ ? Tavrel::DB->binary($_) : undef } $b, $lb);
    }
    $db->commit;

    $db->do("CREATE TABLE rs_plain (id INTEGER, r $d->{dbl}, s20 VARCHAR(20), s100 VARCHAR(100),"
        . " d DATE)");
    $db->begin;
    for my $id (1 .. 700) {
        $db->do(sprintf("INSERT INTO rs_plain VALUES (%d, %.3f, '%s', '%s', '2001-%02d-%02d')",
            $id, $id * 3.125 - 1000, 's' x (1 + $id % 20), 't' x (1 + $id % 100), 1 + $id % 12,
            1 + $id % 28));
    }
    $db->commit;

    $db->do("CREATE TABLE rs_nulls (a INTEGER, b VARCHAR(10), c $d->{text}, e $d->{sbin}, f DATE)");
    $db->do('INSERT INTO rs_nulls VALUES (NULL, NULL, NULL, NULL, NULL)') for 1 .. 300;
    return $rows;
}

# Every row of a result in one shape: [rows (arrays; hashes turned into
# arrays in column order)], or the error it died with.
my %READ = (
    'array loop' => sub {
        my ($res) = @_;
        my @rows;
        while (my $row = $res->array) { push @rows, $row }
        return \@rows;
    },
    'hash loop' => sub {
        my ($res) = @_;
        my @names = $res->columns;
        my @rows;
        while (my $row = $res->hash) { push @rows, [@$row{@names}] }
        return \@rows;
    },
    arrays => sub { $_[0]->arrays },
    hashes => sub {
        my ($res) = @_;
        my @names = $res->columns;
        return [map { [@$_{@names}] } @{ $res->hashes }];
    },
    'bind + fetch' => sub {
        my ($res) = @_;
        my @names = $res->columns;
        my @values = (undef) x @names;
        $res->bind(map { \$_ } @values);
        my @rows;
        while ($res->fetch) { push @rows, [@values] }
        return \@rows;
    },
);

# The first difference between two lists of rows, or undef.
sub _difference {
    my ($want, $got) = @_;
    for my $r (0 .. $#$want) {
        my ($w, $g) = ($want->[$r], $got->[$r]);
        return "row " . ($r + 1) . " is missing" unless $g;
        for my $c (0 .. $#$w) {
            my ($x, $y) = ($w->[$c], $g->[$c]);
            next if !defined $x && !defined $y;
            next if defined $x && defined $y && $x eq $y && utf8::is_utf8($x) == utf8::is_utf8($y);
            my $show = sub {
                defined $_[0] ? sprintf('%d %s', length $_[0], utf8::is_utf8($_[0]) ? 'chars'
                    : 'bytes') : 'undef'
            };
            return sprintf 'row %d column %d: want %s, got %s', $r + 1, $c + 1, $show->($x),
                $show->($y);
        }
    }
    return @$got > @$want ? scalar(@$got) . ' rows, want ' . scalar(@$want) : undef;
}

sub run_rowsets {
    my (%be) = @_;
    my $name = $be{name};
    my $d = $DIALECT{$name} or die "no dialect for $name\n";
    my %db = map { $_ => Tavrel::DB->connect($be{connstr}, fetch => $_) } @MODES;
    my $inserted = _load($db{auto}, $d, $name);

    my @queries = (
        [mixed => 'SELECT id, v, t, b, lb, n, d FROM rs_mixed ORDER BY id'],
        [plain => 'SELECT id, r, s20, s100, d FROM rs_plain ORDER BY id'],
        [nulls => 'SELECT a, b, c, e, f FROM rs_nulls'],
        ['short columns of long rows' => 'SELECT v, id FROM rs_mixed ORDER BY id'],
    );
    my %reference;
    subtest "$name: the row-by-row read holds what was stored" => sub {
        for my $q (@queries) {
            $reference{ $q->[0] } = $READ{'array loop'}->($db{getdata}->query($q->[1]));
        }
        my @stored = map { [@$_[0 .. 4]] } @$inserted;
        my @read = map { [@$_[0 .. 4]] } @{ $reference{mixed} };
        is(_difference(\@stored, \@read), undef, 'texts whole, characters decoded, bytes as bytes');
        is(scalar @{ $reference{nulls} }, 300, 'all-NULL rows');
    };

    for my $q (@queries) {
        my ($label, $sql) = @$q;
        subtest "$name: $label: every shape on every path" => sub {
            for my $mode (@MODES) {
                for my $shape (sort keys %READ) {
                    my $res = $db{$mode}->query($sql);
                    my $got = eval { $READ{$shape}->($res) };
                    my $error = $@;
                    if ($got) {
                        is(_difference($reference{$label}, $got), undef, "$mode, $shape")
                            or diag $res->strategy;
                    } elsif ($mode eq 'blocks' && ref $error && $error->state eq 'HY000'
                             && $error->message =~ /arrived cut in a block of rows/) {
                        # Forced blocks where the driver cannot read a cut value
                        # again: refused, never cut.
                        unlike($res->strategy, qr/re-read|fetched again/,
                            "$mode, $shape: refused where the driver cannot read it again");
                    } else {
                        fail("$mode, $shape");
                        diag "died: $error";
                    }
                }
            }
        };
    }

    subtest "$name: the strategy chosen" => sub {
        like($db{auto}->query('SELECT id, r, s20, s100, d FROM rs_plain')->strategy, $d->{plain},
            'plain columns');
        like($db{auto}->query('SELECT id, t FROM rs_mixed')->strategy, $d->{long},
            'with a long column');
        like($db{rows}->query('SELECT id, t FROM rs_mixed')->strategy,
            qr/^rows, 1 of 2 columns bound$/, 'rows: the long column read with SQLGetData');
        like($db{blocks}->query('SELECT id FROM rs_mixed')->strategy, qr/^blocks of 256 rows/,
            'blocks');
        is($db{getdata}->query('SELECT id FROM rs_mixed')->strategy, 'getdata', 'getdata');
        is($db{auto}->query("UPDATE rs_plain SET s20 = 'x' WHERE id < 0")->strategy, '',
            'nothing for a statement without rows');

        # Block buffers stay within a few MB whatever the width of a row.
        # (psqlODBC describes a VARCHAR over 255 as long.)
        my @wide = map { "w$_ VARCHAR(200)" } 1 .. 60;
        eval { $db{auto}->do('DROP TABLE rs_wide') };
        $db{auto}->do('CREATE TABLE rs_wide (' . join(', ', @wide) . ')');
        my $s = $db{blocks}->query('SELECT ' . join(', ', map { "w$_" } 1 .. 60)
            . ' FROM rs_wide')->strategy;
        my ($rows) = $s =~ /^blocks of (\d+) rows/;
        ok($rows && $rows < 256 && $rows * 60 * (801 + 8) <= 4 * 1024 * 1024, "a wide row: $s");

        my ($plain, $mixed) = map { $_->[1] } @queries[1, 0];
        if ($name eq 'sqlite') {
            # Told to step through the result, the driver has a forward-only
            # cursor: no row can be fetched again, so no blocks unless forced,
            # and forced ones ask for a static cursor.
            my $step = Tavrel::DB->connect("$be{connstr}StepAPI=1;");
            my $res = $step->query($plain);
            like($res->strategy, qr/^rows, /, 'a driver stepping: one row per fetch');
            is(_difference($reference{plain}, $res->arrays), undef, 'and the same rows');
            my $forced = Tavrel::DB->connect("$be{connstr}StepAPI=1;", fetch => 'blocks');
            $res = $forced->query($mixed);
            like($res->strategy, qr/fetched again/, 'forced blocks there: a static cursor');
            is(_difference($reference{mixed}, $res->arrays), undef, 'and the same rows');
        }
        # An adopted flat connection has an ODBC 2 environment.
        my ($number) = Tavrel::ODBCConnect($be{connstr});
        my $adopted = Tavrel::DB->adopt($number);
        my $res = $adopted->query($plain);
        like($res->strategy, qr/^rows, /, 'an adopted flat connection: one row per fetch');
        is(_difference($reference{plain}, $READ{'bind + fetch'}->($res)), undef,
            'and the same rows');
        $adopted->disconnect;
        Tavrel::ODBCDisconnect($number);
    };

    subtest "$name: shapes go on from each other within a result" => sub {
        for my $mode (@MODES) {
            my $res = $db{$mode}->query('SELECT id, v FROM rs_mixed ORDER BY id');
            my @ids = map { $res->array->[0] } 1 .. 3;
            push @ids, $res->hash->{id};
            $res->bind(\my ($id, $v));
            for (1 .. 300) { $res->fetch or last; push @ids, $id }
            push @ids, map { $_->[0] } @{ $res->arrays };
            is_deeply(\@ids, [1 .. 600], "$mode: array, hash, bind + fetch, arrays");
            ok(!defined $res->fetch, "$mode: fetch after the end");
            is($id, 304, "$mode: the scalars keep the last row");

            # A prepared statement run again starts its rows afresh.
            my $st = $db{$mode}->prepare('SELECT id FROM rs_plain WHERE id <= ? ORDER BY id');
            my $first = $st->execute(400);
            $first->array for 1 .. 10;
            is(scalar @{ $st->execute(300)->arrays }, 300, "$mode: executed again");

            next unless $d->{batches};
            # Rows read ahead in a block are dropped with their result set.
            $res = $db{$mode}->query('SELECT id FROM rs_plain ORDER BY id;'
                . ' SELECT id, s20 FROM rs_plain WHERE id <= 3 ORDER BY id');
            is($res->array->[0], 1, "$mode: a batch's first result set");
            ok($res->more, "$mode: the next result set");
            is_deeply($res->arrays, [[1, 'ss'], [2, 'sss'], [3, 'ssss']], "$mode: its rows");
        }
    };

    subtest "$name: bound scalars" => sub {
        my $res = $db{auto}->query(
            'SELECT id, v, b FROM rs_mixed WHERE id IN (1, 3, 97) ORDER BY id');
        our $stores = 0;
        {
            package TavrelRowsets::Tied;
            sub TIESCALAR { my $v; bless \$v }
            sub FETCH { ${ $_[0] } }
            sub STORE { ++$TavrelRowsets::stores; ${ $_[0] } = $_[1] }
        }
        tie my $tied, 'TavrelRowsets::Tied';
        my ($id, $bin);
        is($res->bind(\$id, \$tied, \$bin), 3, 'bind gives the column count');
        ok($res->fetch, 'a row');
        is_deeply([$id, $tied, $bin], [1, 'é1', "\0\x7f\0\xff"], 'values, characters, bytes');
        is($stores, 1, "the tied scalar's STORE saw the value");
        $res->fetch;
        is(length $tied, $name eq 'sqlite' ? 5000 : 10, 'a long value whole');
        $res->fetch;
        ok($id == 97 && !defined $tied && !defined $bin, 'NULL as undef');

        my $err = sub { my ($code) = @_; eval { $code->(); 1 } ? undef : $@ };
        my $r2 = $db{auto}->query('SELECT id, v FROM rs_mixed');
        is(eval { $err->(sub { $r2->fetch })->state }, 'HY010', 'fetch before bind');
        is(eval { $err->(sub { $r2->bind(\my $x) })->state }, '07002', 'too few scalars');
        is(eval { $err->(sub { $r2->bind(\my $x, [1]) })->state }, 'HY000', 'not a scalar');
        is(eval { $err->(sub { $r2->bind(\my $x, \'constant') })->state }, 'HY000', 'read-only');
        $r2->finish;
        is(eval { $err->(sub { $r2->fetch })->state }, 'HY010', 'a finished result');
    };

    subtest "$name: max_value_bytes and utf8 in every shape and path" => sub {
        for my $mode (@MODES) {
            my $limited = Tavrel::DB->connect($be{connstr}, fetch => $mode, max_value_bytes => 7);
            for my $shape (sort keys %READ) {
                my $res = $limited->query(
                    'SELECT s20 FROM rs_plain WHERE id IN (6, 7, 8) ORDER BY id');
                my $got = eval { $READ{$shape}->($res) };
                my $e = $@;
                ok(!$got && ref $e && $e->state eq '01004', "$mode, $shape: 8 bytes of 7: 01004")
                    or diag $got ? 'it read ' . scalar(@$got) . ' rows' : "died: $e";
                $res = $limited->query('SELECT s20 FROM rs_plain WHERE id IN (5, 6) ORDER BY id');
                is_deeply($READ{$shape}->($res), [['ssssss'], ['sssssss']],
                    "$mode, $shape: 7 bytes of 7 pass");
            }
            $limited->disconnect;

            my $bytes = Tavrel::DB->connect($be{connstr}, fetch => $mode, utf8 => 0);
            for my $shape (sort keys %READ) {
                my $rows = $READ{$shape}->($bytes->query("SELECT v FROM rs_mixed WHERE id = 1"));
                ok($rows->[0][0] eq "\xc3\xa91" && !utf8::is_utf8($rows->[0][0]),
                    "$mode, $shape: utf8 => 0 gives bytes");
            }
            $bytes->disconnect;
        }
    };

    subtest "$name: the fetch option" => sub {
        my $e = eval { Tavrel::DB->connect($be{connstr}, fetch => 'fast'); 1 } ? undef : $@;
        ok(ref $e && $e->state eq 'HY000' && $e->message =~ /fetch must be one of/,
            'an unknown path is refused');
    };

    $_->disconnect for values %db;
}

1;
