# Column attributes looked up by column name, and the affected-row count.
use strict;
use warnings;
use Test::More;
use B ();
use lib 't/lib';
use TavrelTest qw(DSN);
use Tavrel;
use TavrelFault qw(labelled_run col_attributes_shim preload_with calls);

my %C = map { $_ => Tavrel::constant($_, 0) } qw(SQL_COLUMN_NAME SQL_COLUMN_TYPE
    SQL_COLUMN_DISPLAY_SIZE SQL_COLUMN_TYPE_NAME SQL_COLUMN_TABLE_NAME
    SQL_COLUMN_LABEL SQL_COLUMN_NULLABLE SQL_COLUMN_DRIVER_START);

my $NO_FIELD = [911, 'Field name does not exist'];
my $NO_ATTR = [911, 'Unable to determine Column Attribute'];
my $NO_CONN = [911, 'No such ODBC connection.'];

# The fixture: one table of three rows, and a scratch table for counting.
my $FIXTURE = <<'SQL';
CREATE TABLE people (id INTEGER, name VARCHAR(5), Note TEXT)
INSERT INTO people VALUES (1, 'ann', 'a')
INSERT INTO people VALUES (2, 'bob', 'b')
INSERT INTO people VALUES (3, 'cy', 'c')
CREATE TABLE counted (n INTEGER, tag VARCHAR(10))
SQL

my ($db, $cerr, $ctext) = Tavrel::ODBCConnect(DSN);
ok($db, 'connected to the test database') or BAIL_OUT("connect: $cerr $ctext");
sub sql {
    my ($conn, $text) = @_;
    my @r = Tavrel::ODBCExecute($conn, $text);
    die "$text: $r[1]\n" if $r[0];
    return @r;
}
sql($db, $_) for split /\n/, $FIXTURE;

# ---- attributes of the columns of a result -------------------------------

is_deeply([sql($db, 'SELECT id, name, Note FROM people')], [0, 'id', 'name', 'Note'],
    'a result with three columns');

my @attributes = (
    # name looked up, attribute, result
    ['name', 'SQL_COLUMN_TYPE', [0, 12]],
    ['name', 'SQL_COLUMN_DISPLAY_SIZE', [0, 5]],
    ['name', 'SQL_COLUMN_NAME', [0, 'name']],
    ['name', 'SQL_COLUMN_TYPE_NAME', [0, 'VARCHAR']],
    ['name', 'SQL_COLUMN_TABLE_NAME', [0, 'people']],
    ['id', 'SQL_COLUMN_TYPE', [0, 4]],
    ['id', 'SQL_COLUMN_TYPE_NAME', [0, 'INTEGER']],
    ['Note', 'SQL_COLUMN_TYPE', [0, -1]],
    ['Note', 'SQL_COLUMN_NULLABLE', [0, 1]],
    # without regard to case
    ['NAME', 'SQL_COLUMN_TYPE', [0, 12]],
    ['nAmE', 'SQL_COLUMN_NAME', [0, 'name']],
    ['ID', 'SQL_COLUMN_LABEL', [0, 'id']],
    ['note', 'SQL_COLUMN_NAME', [0, 'Note']],
    ['NOTE', 'SQL_COLUMN_TYPE_NAME', [0, 'TEXT']],
    # names that are not a column's
    ['nam', 'SQL_COLUMN_TYPE', $NO_FIELD],
    ['n', 'SQL_COLUMN_TYPE', $NO_FIELD],
    ['names', 'SQL_COLUMN_TYPE', $NO_FIELD],
    ['name ', 'SQL_COLUMN_TYPE', $NO_FIELD],
    [' name', 'SQL_COLUMN_TYPE', $NO_FIELD],
    ['na%', 'SQL_COLUMN_TYPE', $NO_FIELD],
    ['', 'SQL_COLUMN_TYPE', $NO_FIELD],
    ['nobody', 'SQL_COLUMN_NAME', $NO_FIELD],
    # an attribute the driver does not know
    ['name', 'SQL_COLUMN_DRIVER_START', $NO_ATTR],
);
for my $case (@attributes) {
    my ($name, $attr, $want) = @$case;
    is_deeply([Tavrel::ODBCColAttributes($db, $name, $C{$attr})], $want,
        "'$name' $attr gives (@$want)");
}

my @numeric = Tavrel::ODBCColAttributes($db, 'name', $C{SQL_COLUMN_TYPE});
ok(B::svref_2object(\$numeric[1])->FLAGS & B::SVf_NOK, 'a numeric attribute is a number');
my @failed = Tavrel::ODBCColAttributes($db, 'nobody', $C{SQL_COLUMN_TYPE});
ok(B::svref_2object(\$failed[0])->FLAGS & B::SVf_NOK, 'the error number is a floating-point scalar');
Tavrel::ODBCCleanError($db);    # the failed lookup above left its error pending
is_deeply([Tavrel::ODBCFetch($db)], [0, 1, 'ann', 'a'], 'the lookups left the result to fetch');

# Several columns of one name: the lowest position wins.
sql($db, 'SELECT name AS dup, id AS DUP, Note AS Dup FROM people');
for my $name (qw(dup DUP Dup dUP)) {
    is_deeply([Tavrel::ODBCColAttributes($db, $name, $C{SQL_COLUMN_TYPE})], [0, 12],
        "'$name' finds the first of three same-named columns");
}
is_deeply([Tavrel::ODBCColAttributes($db, 'DUP', $C{SQL_COLUMN_NAME})], [0, 'dup'],
    'and gives that column\'s own name');

# Only ASCII letters fold: neighbours of the letters and non-ASCII letters
# are compared as they are.
sql($db, qq{SELECT 1 AS "\xC3\x84", 2 AS "a@", 3 AS "[x", 4 AS "z^", 1 + 1 AS two});
my @folding = (
    ["\xC3\x84", [0, "\xC3\x84"], 'a non-ASCII name as it is'],
    ["\xC3\xA4", $NO_FIELD, 'a non-ASCII letter in the other case'],
    ['A@', [0, 'a@'], 'a letter in the other case beside @'],
    ['a`', $NO_FIELD, '` for @ (a case bit apart)'],
    ['[X', [0, '[x'], 'a letter in the other case beside ['],
    ['{x', $NO_FIELD, '{ for [ (a case bit apart)'],
    ['Z~', $NO_FIELD, '~ for ^ (a case bit apart)'],
    ['Z^', [0, 'z^'], 'a letter in the other case beside ^'],
);
for my $case (@folding) {
    my ($name, $want, $what) = @$case;
    is_deeply([Tavrel::ODBCColAttributes($db, $name, $C{SQL_COLUMN_NAME})], $want, "lookup by $what");
}
# A text attribute the driver leaves empty gives the numeric value instead.
is_deeply([Tavrel::ODBCColAttributes($db, 'two', $C{SQL_COLUMN_TABLE_NAME})], [0, 0],
    'an empty text attribute gives the number');

# Texts come back with their exact length.
my $long = 'c' . ('x' x 298) . 'Z';
sql($db, qq{SELECT 1 AS "$long"});
my ($lerr, $ltext) = Tavrel::ODBCColAttributes($db, uc $long, $C{SQL_COLUMN_NAME});
is($lerr, 0, 'a 300-character column name is found');
is($ltext, $long, 'and given whole');
is(length $ltext, 300, 'with its exact length');


# ---- results without columns ---------------------------------------------

my ($fresh) = Tavrel::ODBCConnect(DSN);
ok($fresh, 'a second connection, without any statement yet');
for my $name ('id', '') {
    is_deeply([Tavrel::ODBCColAttributes($fresh, $name, $C{SQL_COLUMN_TYPE})], $NO_FIELD,
        "no statement yet: '$name' does not exist");
}
sql($db, "INSERT INTO counted VALUES (0, 'none')");
for my $name ('id', 'n', '') {
    is_deeply([Tavrel::ODBCColAttributes($db, $name, $C{SQL_COLUMN_TYPE})], $NO_FIELD,
        "after an INSERT: '$name' does not exist");
}
sql($db, 'SELECT id, name FROM people');
my @bad = Tavrel::ODBCExecute($db, 'SELECT FROM WHERE');
ok($bad[0], 'a statement the driver refuses');
is_deeply([Tavrel::ODBCColAttributes($db, 'name', $C{SQL_COLUMN_TYPE})], $NO_FIELD,
    'after it, a column of the result before is gone');

# ---- whose error is cleared ----------------------------------------------

sql($db, 'SELECT id, name FROM people');
is_deeply([Tavrel::ODBCSetStmtCloseType($db, 9)], [911, 'Not a valid Stmt Close Type'],
    'the connection holds an error');
Tavrel::ODBCGetDSN(4711);
is_deeply([Tavrel::ODBCGetError(0)], $NO_CONN, 'and connection 0 one of its own');
is_deeply([Tavrel::ODBCColAttributes($db, 'name', $C{SQL_COLUMN_TYPE})], [0, 12],
    'the pending error does not stop the lookup');
is_deeply([Tavrel::ODBCGetError($db)], [0, ''], 'the connection\'s error was cleared');
is_deeply([Tavrel::ODBCGetError(0)], $NO_CONN, 'connection 0\'s error was not');

Tavrel::ODBCSetStmtCloseType($db, 9);
is_deeply([Tavrel::ODBCColAttributes($db, 'nobody', $C{SQL_COLUMN_TYPE})], $NO_FIELD,
    'a failed lookup answers with its own error, not the pending one');

# Connection 0 has no result: its pending error, or no such field.
is_deeply([Tavrel::ODBCColAttributes(0, 'name', $C{SQL_COLUMN_TYPE})], $NO_CONN,
    'connection 0 answers with its pending error');
is_deeply([Tavrel::ODBCGetError(0)], $NO_CONN, 'and keeps it');
Tavrel::ODBCCleanError(0);
is_deeply([Tavrel::ODBCColAttributes(0, 'name', $C{SQL_COLUMN_TYPE})], $NO_FIELD,
    'connection 0 without an error has no such field');

# ---- unknown connections and argument counts -----------------------------

for my $number (4711, -1, 2**32 + $db) {
    Tavrel::ODBCCleanError(0);
    is_deeply([Tavrel::ODBCColAttributes($number, 'name', $C{SQL_COLUMN_TYPE})], $NO_CONN,
        "ColAttributes on unknown connection $number");
    is_deeply([Tavrel::ODBCRowCount($number)], $NO_CONN, "RowCount on unknown connection $number");
}

my $ca_usage = "usage: (\$Err) = ODBC_ColAttributes(\$Connection, \$ColName, \$Description)\n";
my $rc_usage = "usage: (\$Err, \$NumOfRows) = ODBC_RowCount(\$Connection)\n";
for my $case ([\&Tavrel::ODBCColAttributes, 'ColAttributes', $ca_usage, [], [$db], [$db, 'name'],
               [$db, 'name', 2, 0]],
              [\&Tavrel::ODBCRowCount, 'RowCount', $rc_usage, [], [$db, 0], [$db, 0, 0]]) {
    my ($sub, $what, $usage, @arglists) = @$case;
    for my $args (@arglists) {
        my $count = @$args;
        is_deeply([$sub->(@$args)], [999, $usage], "$what with $count arguments gives its usage text");
    }
}

# ---- affected rows -------------------------------------------------------

my @counts = (
    ["INSERT INTO counted VALUES (1, 'one')", 1],
    ['INSERT INTO counted SELECT id + 10, name FROM people', 3],
    ["UPDATE counted SET tag = 'big' WHERE n > 10", 3],
    ["UPDATE counted SET tag = 'all'", 5],
    ["UPDATE counted SET tag = 'none' WHERE n = 999", 0],
    ['DELETE FROM counted WHERE n > 10', 3],
    ['DELETE FROM counted', 2],
);
for my $case (@counts) {
    my ($text, $rows) = @$case;
    sql($db, $text);
    is_deeply([Tavrel::ODBCRowCount($db)], [0, $rows], "$text: $rows rows affected");
}

# A connection without a statement has no count: the error goes on
# connection 0, the connection's own error stays.
Tavrel::ODBCCleanError(0);
Tavrel::ODBCSetStmtCloseType($fresh, 9);
my @own = Tavrel::ODBCGetError($fresh);
is_deeply([Tavrel::ODBCRowCount($fresh)], $NO_CONN, 'RowCount without a statement fails');
is_deeply([Tavrel::ODBCGetError(0)], $NO_CONN, 'the failure is recorded on connection 0');
is_deeply([Tavrel::ODBCGetError($fresh)], \@own, 'the connection\'s own error is unchanged');

Tavrel::ODBCDisconnect();

# ---- with the interposer -------------------------------------------------

# Every child starts with the fixture's tables on its own database.
my $PRELUDE = <<'PERL';
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN());
for (split /\n/, $ENV{FIXTURE}) { my ($e, $t) = Tavrel::ODBCExecute($db, $_); die "$_: $t" if $e }
PERL

sub child {
    my (%args) = @_;
    my ($r, $lines) = labelled_run(%args, code => $PRELUDE . $args{code},
        env => { FIXTURE => $FIXTURE, %{ $args{env} || {} } });
    is($r->{status}, 0, "the child ran ($args{what})") or diag $r->{err};
    return ($r, $lines);
}

# Which SQLColAttributes call is the attribute read: the last of a dry run.
my $lookup = <<'PERL';
Tavrel::ODBCExecute($db, 'SELECT id, name FROM people');
show(attr => Tavrel::ODBCColAttributes($db, 'NAME', $ENV{ATTR}));
PERL
for my $case (['SQL_COLUMN_DISPLAY_SIZE', [0, 5]], ['SQL_COLUMN_NAME', [0, 'name']]) {
    my ($attr, $want) = @$case;
    my ($dry, $plain) = child(code => $lookup, env => { ATTR => $C{$attr} }, what => "$attr dry run");
    is_deeply($plain->{attr}, $want, "$attr without faults");
    my $nth = grep { $_ eq 'SQLColAttributes' } calls($dry->{log});

    my ($r, $lines) = child(code => $lookup, env => { ATTR => $C{$attr} }, fault => "SQLColAttributes\@$nth=1",
        diag => '01004|0|String data, right truncated', what => "$attr with information");
    my @forced = grep { /^SQLColAttributes .*forced/ } @{ $r->{log} };
    is(scalar @forced, 1, "the attribute read of $attr answered with information");
    is_deeply($lines->{attr}, $want, "$attr answered with information counts as success");

    ($r, $lines) = child(code => $lookup, env => { ATTR => $C{$attr} }, fault => "SQLColAttributes\@$nth=-1",
        what => "$attr failing");
    is_deeply($lines->{attr}, $NO_ATTR, "$attr failing gives the attribute error");
}

# Counts answered with information are failures, recorded on connection 0.
my ($r, $lines) = child(what => 'row count with information', fault => 'SQLRowCount@1=1',
    diag => '01000|5|Counted with a warning', code => <<'PERL');
Tavrel::ODBCExecute($db, "INSERT INTO counted VALUES (7, 'seven')");
Tavrel::ODBCSetStmtCloseType($db, 9);
show(before => Tavrel::ODBCGetError($db));
Tavrel::ODBCCleanError(0);
show(count => Tavrel::ODBCRowCount($db));
show(root => Tavrel::ODBCGetError(0));
show(own => Tavrel::ODBCGetError($db));
show(again => Tavrel::ODBCRowCount($db));
PERL
is_deeply($lines->{count}, $NO_CONN, 'a count answered with information is refused');
is_deeply($lines->{root}, $NO_CONN, 'and recorded on connection 0');
is_deeply($lines->{own}, $lines->{before}, 'the connection\'s own error is unchanged');
is_deeply($lines->{again}, [0, 1], 'the next count is read again');
is(scalar(grep { /^SQLRowCount .*forced/ } @{ $r->{log} }), 1, 'the forced answer was the first count');

# Numbers wider than 32 bits, given by a shim between the module and the
# driver manager that widens what the driver answered.
SKIP: {
    my $lib = col_attributes_shim('wide', before => <<'BEFORE', change => <<'C');
static SQLLEN wide(void)
{
    const char *v = getenv("TAVREL_WIDE_VALUE");
    return v ? (SQLLEN)strtoll(v, NULL, 10) : 0;
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN *count)
{
    SQLRETURN (*next)(SQLHSTMT, SQLLEN *) = dlsym(RTLD_NEXT, "SQLRowCount");
    SQLRETURN rc = next(h, count);
    if (rc == SQL_SUCCESS && count)
        *count = wide();
    return rc;
}
BEFORE
    if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && type == SQL_COLUMN_DISPLAY_SIZE && num)
        *num = wide();
C
    skip 'no C compiler for the widening shim', 1 unless $lib;

    my @wide = (2147483648, 4294967296, 5000000000, -5000000000, 2**53);
    my ($wr, $wl) = child(what => 'wide numbers', env => { LD_PRELOAD => preload_with($lib), WIDE => join(' ', map { sprintf '%.0f', $_ } @wide),
        ATTR => $C{SQL_COLUMN_DISPLAY_SIZE} }, code => <<'PERL');
Tavrel::ODBCExecute($db, "INSERT INTO counted VALUES (1, 'one')");
for my $value (split ' ', $ENV{WIDE}) {
    $ENV{TAVREL_WIDE_VALUE} = $value;
    show("count $value" => map { sprintf '%.0f', $_ } Tavrel::ODBCRowCount($db));
}
Tavrel::ODBCExecute($db, 'SELECT name FROM people');
for my $value (split ' ', $ENV{WIDE}) {
    $ENV{TAVREL_WIDE_VALUE} = $value;
    my @r = Tavrel::ODBCColAttributes($db, 'name', $ENV{ATTR});
    show("attr $value" => map { sprintf '%.0f', $_ } @r);
}
PERL
    for my $value (@wide) {
        my $text = sprintf '%.0f', $value;
        is_deeply($wl->{"count $text"}, [0, $text], "a row count of $text arrives whole");
        is_deeply($wl->{"attr $text"}, [0, $text], "a numeric attribute of $text arrives whole");
    }
}

done_testing;
