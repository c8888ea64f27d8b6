# An error of the object interface reads as croak's message does: one line
# ending with " at FILE line N.\n" of the script's own call, never a
# Tavrel file, and it carries and shows the statement's text, never the
# values of its placeholders.
use strict;
use warnings;
use utf8;
use Test::More;
use File::Spec;
use File::Temp ();
use lib 't/lib';
use TavrelTest;
use Tavrel::DB;

my $db = Tavrel::DB->connect(TavrelTest::sqlite_connstr());
$db->do('CREATE TABLE tav_text (id INTEGER PRIMARY KEY, v VARCHAR(20))');

sub caught { my ($code) = @_; return eval { $code->(); 1 } ? undef : $@ }

# Every way in, with the line of the call itself.
my $long = 'SELECT ' . join(', ', map { "col_$_" } 1 .. 40) . ' FROM tav_no_such_table';
my @cases = (
    # label, code, line of the call, statement text (undef: none)
    ['do', sub { $db->do('SELEC 1') }, __LINE__, 'SELEC 1'],
    ['query', sub { $db->query('SELECT * FROM tav_missing') }, __LINE__, 'SELECT * FROM tav_missing'],
    ['prepare', sub { $db->prepare('SELECT * FROM tav_missing WHERE id = ?') }, __LINE__,
     'SELECT * FROM tav_missing WHERE id = ?'],
    ['execute', do { my $st = $db->prepare('SELECT ?'); sub { $st->execute } }, __LINE__, 'SELECT ?'],
    ['result method', do {
        my $res = $db->query('SELECT id FROM tav_text');
        $res->finish;
        sub { $res->array };
     }, __LINE__ - 1, 'SELECT id FROM tav_text'],
    ['values never shown', sub { $db->do('INSERT INTO tav_text VALUES (?, ?)', 1, 'secret-value', 3) },
     __LINE__ - 1, 'INSERT INTO tav_text VALUES (?, ?)'],
    ['connect, unknown option', sub { Tavrel::DB->connect('Driver=SQLite3;', colour => 1) }, __LINE__, undef],
    ['connect, refused', sub { Tavrel::DB->connect('Driver={tav no such driver};') }, __LINE__, undef],
    ['tables', sub { my $gone = Tavrel::DB->connect(TavrelTest::sqlite_connstr()); $gone->disconnect;
        $gone->tables(table => 'x') }, __LINE__, undef],
    ['a long statement', sub { $db->do($long) }, __LINE__, $long],
    ['binary', sub { Tavrel::DB->binary([]) }, __LINE__, undef],
);
for my $case (@cases) {
    my ($label, $code, $line, $sql) = @$case;
    my $e = caught($code);
    isa_ok($e, 'Tavrel::DB::Error', $label) or next;
    my $text = "$e";
    is($e->file, __FILE__, "$label: the file of the call");
    is($e->line, $line, "$label: its line");
    like($text, qr/\A[^\n]+ at \Q${\ __FILE__}\E line $line\.\n\z/, "$label: one line, ended as croak ends it");
    unlike($text, qr{Tavrel/DB|blib}, "$label: naming no file of the module");
    is($e->sql, $sql, "$label: the statement's text");
    if (!defined $sql) {
        unlike($text, qr/ in "/, "$label: no statement shown");
    } elsif (length $sql <= 60) {
        like($text, qr/\) in "\Q$sql\E" at /, "$label: shown after the call");
    } else {
        like($text, qr/\) in "\Q${\ substr($sql, 0, 60)}\E\.\.\." at /, "$label: its first 60 characters shown");
    }
    unlike($text, qr/secret-value/, "$label: no value of a placeholder");
    # What was there before stays as it was.
    like($e->state, qr/\A[0-9A-Z]{5}\z/, "$label: state");
    ok(defined $e->message && defined $e->call && defined $e->native, "$label: message, call, native");
    # The error is its first record that is not a success (iODBC may put a
    # 00000 record with the loader's text before the failure).
    my ($failure) = grep { $_->state ne '00000' } @{ $e->records };
    ok($failure && $failure->state eq $e->state, "$label: records");
}

# Blanks and line breaks of a statement become one blank; the whole text
# stays in sql; characters stay characters.
{
    my $sql = "SELEC  'é'\n\tFROM\n  nowhere";
    my $e = caught(sub { $db->query($sql) });
    is($e->sql, $sql, 'a statement of several lines is kept as it is');
    like("$e", qr/ in "SELEC 'é' FROM nowhere" at /, 'and shown on one line');
}

# The caller is the script's code, also from inside its own package, a sub
# of it and a string eval; a rethrown error keeps where it happened.
package Tavrel::Client {
    sub run { my ($db) = @_; return $db->do('SELEC 2') }    # the line croak names
}
{
    my $e = caught(sub { Tavrel::Client::run($db) });
    is($e->line, __LINE__ - 4, 'a call inside a package of the script is named there');
    my $where = __LINE__ + 1;
    my $again = caught(sub { my $first = caught(sub { $db->do('SELEC 3') }); die $first });
    is($again->line, $where, 'a rethrown error keeps the line it was thrown at');
    my $evaled = caught(sub { eval "#line 77 \"generated.pl\"\n\$db->do('SELEC 4'); 1" or die $@ });
    is(join(':', $evaled->file, $evaled->line), 'generated.pl:77', 'code of a string eval is named by its #line');
}

# Warnings are not thrown: no file, no line, no newline.
{
    my $w = bless { state => '01000', native => 0, message => 'note', call => 'SQLExecute' },
        'Tavrel::DB::Error';
    is("$w", 'note [state 01000] (SQLExecute)', 'an error that was not thrown reads as before');
}

# Uncaught, as a script sees it: the interpreter prints the string form,
# and two such errors never run together on one line.
{
    my $dir = File::Temp::tempdir('tavrel-text-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    my $script = File::Spec->catfile($dir, 'uncaught.pl');
    open my $fh, '>', $script or die "$script: $!";
    print {$fh} <<'SCRIPT';
use Tavrel::DB;
my $db = Tavrel::DB->connect($ARGV[0]);
warn $@ unless eval { $db->do('SELEC 0'); 1 };
$db->do('SELEC 1');
SCRIPT
    close $fh;
    my $err = File::Spec->catfile($dir, 'err');
    system(qq{"$^X" -Mblib "$script" "${\ TavrelTest::sqlite_connstr()}" 2>"$err"});
    isnt($? >> 8, 0, 'the script dies');
    open my $in, '<', $err or die "$err: $!";
    my $got = do { local $/; <$in> };
    # The SQLite driver puts "[SQLite]" before its messages under unixODBC,
    # not under iODBC.
    my $p = TavrelTest::driver_manager() eq 'iodbc' ? '' : '[SQLite]';
    is($got, qq{${p}near "SELEC": syntax error (1) [state HY000] (SQLExecDirect) in "SELEC 0" at $script line 3.\n}
        . qq{${p}near "SELEC": syntax error (1) [state HY000] (SQLExecDirect) in "SELEC 1" at $script line 4.\n},
        'each message on its own line, naming the script and the statement');
}

$db->disconnect;
done_testing;
