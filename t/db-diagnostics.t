# The diagnostics of the object interface: every record, each message
# whole (PostgreSQL's long messages and many notices), the number of those
# past the bound reported; a failure that left no record explained in both
# interfaces, while the flat operations keep their texts.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(write_odbc_config);
use TavrelServer qw(start_backend);
use TavrelFault qw(fault_run);

my $pg;
BEGIN {
    $pg = start_backend('postgres');
    diag "postgres: $TavrelServer::why" unless $pg;
    write_odbc_config(drivers => { $pg ? ($pg->{driver_name} => $pg->{odbcinst}) : () });
}
use Tavrel;
use Tavrel::DB;

sub caught { my ($code) = @_; return eval { $code->(); 1 } ? undef : $@ }

SKIP: {
    skip "postgres: $TavrelServer::why", 1 unless $pg;
    my $db = Tavrel::DB->connect($pg->{connstr});
    my $text = join '', map { chr(65 + $_ % 26) x 10 } 0 .. 799;    # 8,000 characters
    subtest 'postgres: long messages arrive whole' => sub {
        for my $level (qw(INFO NOTICE WARNING)) {
            $db->do("DO \$\$ BEGIN RAISE $level '%', '$text'; END \$\$");
            my @w = $db->warnings;
            is(scalar @w, 1, "$level: one record");
            my $m = @w ? $w[0]->message : '';
            ok(index($m, $text) >= 0, "$level: holding all 8,000 characters")
                or diag 'got ' . length($m) . ' characters';
        }
        my $e = caught(sub { $db->do("DO \$\$ BEGIN RAISE EXCEPTION '%', '$text'; END \$\$") });
        is($e && $e->state, 'P0001', 'an error of 8,000 characters');
        # psqlODBC keeps a server error's message in a buffer of 4,096 bytes
        # (notices, above, it keeps whole): all that it kept arrives, where
        # reading with SQLError gave pieces of 511 characters.
        my ($body) = ($e ? $e->message : '') =~ /\AERROR:\s+(.*)\z/s;
        ok(defined $body && length($body) >= 4000 && index($text, $body) == 0,
            'its message as the driver kept it (' . length($body // '') . ' characters)');
        is($e && scalar @{ $e->records }, 1, 'in one record');
        is($e && $e->dropped, 0, 'none dropped');
        is(eval { $db->query('SELECT 1')->array->[0] }, 1, 'and the connection goes on');
    };
    subtest 'postgres: every notice of a call is kept' => sub {
        $db->do(q{DO $$ BEGIN FOR i IN 1..50 LOOP RAISE NOTICE 'note %', i; END LOOP; END $$});
        # psqlODBC joins the notices of one call into one message.
        my $all = join "\n", map { $_->message } $db->warnings;
        my @seen = $all =~ /\bnote (\d+)\b/g;
        is_deeply(\@seen, [1 .. 50], 'all 50, in order');
        $db->do(q{DO $$ BEGIN FOR i IN 1..1200 LOOP RAISE NOTICE 'note %', i; END LOOP; END $$});
        $all = join "\n", map { $_->message } $db->warnings;
        @seen = $all =~ /\bnote (\d+)\b/g;
        is_deeply(\@seen, [1 .. 1200], 'all 1,200 (some 19,000 characters)');
    };
    subtest 'postgres: the flat operations read the first record as before' => sub {
        my ($c) = Tavrel::ODBCConnect($pg->{connstr});
        my ($err, $msg) = Tavrel::ODBCExecute($c, "DO \$\$ BEGIN RAISE EXCEPTION '%', '$text'; END \$\$");
        ok($err, 'the failure is an error');
        ok(length($msg) > 0 && length($msg) <= 1023, 'its text at most 1,023 characters');
        like($msg, qr/\AERROR:\s+AAAAAAAAAABBBBBBBBBB/, 'the beginning of the message');
        Tavrel::ODBCDisconnect($c);
    };
    $db->disconnect;
}
$pg->{stop}->() if $pg;

# ---- through the interposer, on SQLite ---------------------------------------

my $object = <<'CHILD';
use Tavrel::DB;
my $db = Tavrel::DB->connect(TavrelTest::DSN);
sub show {
    my ($name, $code) = @_;
    my $e = eval { $code->(); 1 } ? undef : $@;
    print join("\t", $name, $e ? (ref $e ? (map { $_ // 'undef' } $e->state, $e->native, $e->call,
        $e->message, scalar @{ $e->records }, $e->dropped, "$e") : "not an object: $e") : 'lived'), "\n";
}
show(query => sub { $db->query('SELECT ?', 1) });
show(fetch => sub { $db->query('SELECT ?', 2)->array });
show(do => sub { $db->do('SELECT 3') });
CHILD

sub lines_of {
    my ($out) = @_;
    return { map { my @f = split /\t/; $f[0] => [@f[1 .. $#f]] } grep { length } split /\n/, $out };
}

# A forced code with no scripted record: the driver manager has none.
for my $case (['SQLExecute@1=-1:pass', 'query', 'SQLExecute', -1],
              ['SQLExecute@1=-2:pass', 'query', 'SQLExecute', -2],
              ['SQLFetch@1=-1:pass', 'fetch', 'SQLFetch', -1],
              ['SQLExecDirect@1=-1:pass', 'do', 'SQLExecDirect', -1]) {
    my ($fault, $step, $call, $rc) = @$case;
    my $r = fault_run(code => $object, fault => $fault);
    my $got = lines_of($r->{out})->{$step} || [];
    my $text = "$call failed (return code $rc) and left no diagnostic";
    is_deeply([@$got[0 .. 4]], ['HY000', 0, $call, $text, 1],
        "object interface, $fault: the module's own record naming the call and its code")
        or diag $r->{out}, $r->{err};
}

my $flat = <<'CHILD';
my ($c) = Tavrel::ODBCConnect(TavrelTest::DSN);
print join("\t", 'execute', Tavrel::ODBCExecute($c, 'SELECT 1')), "\n";
print join("\t", 'again', Tavrel::ODBCExecute($c, 'SELECT 2')), "\n";
print join("\t", 'fetch', Tavrel::ODBCFetch($c)), "\n";
print join("\t", 'error', Tavrel::ODBCGetError($c)), "\n";
CHILD
{
    my $r = fault_run(code => $flat, fault => 'SQLExecDirect@1=-1:pass');
    my $got = lines_of($r->{out});
    is_deeply($got->{execute}, [1, 'SQLExecDirect failed (return code -1) and left no diagnostic'],
        'flat: the error number stays 1, the text names the call and its code') or diag $r->{err};
    is_deeply($got->{again}, [0, 2], 'flat: the connection goes on');
    # The second execution's drop of the first statement answers with
    # information: the statement is forgotten, and the fetch has none.
    $r = fault_run(code => $flat, fault => 'SQLFreeStmt@2=1:pass');
    $got = lines_of($r->{out});
    is_deeply($got->{again}, [1, 'SQLFreeStmt answered with information (return code 1) but left no diagnostic'],
        'flat: a drop answered with information and nothing to read') or diag $r->{out}, $r->{err};
    is_deeply($got->{fetch}, [1, 'SQLFetch failed (return code -2) and left no diagnostic'],
        'flat: the fetch on the forgotten statement');
    is_deeply($got->{error}, $got->{fetch}, 'flat: ODBCGetError gives the same pair');
    # With a record, the flat text is the driver's, as before.
    $r = fault_run(code => $flat, fault => 'SQLExecDirect@1=-1', diag => 'S1000|77|scripted text');
    is_deeply(lines_of($r->{out})->{execute}, [77, 'scripted text'], 'flat: a record still gives its number and text');
}

# Past the bound of 1,000 records: counted, reported in the error and in
# the warnings.
{
    my $r = fault_run(code => $object, fault => 'SQLExecute@1=-1', diag => 'HY000|1|first',
        diag2 => '01000|2|more', diag_records => 1500);
    my $got = lines_of($r->{out})->{query} || [];
    is_deeply([@$got[0 .. 5]], ['HY000', 1, 'SQLExecute', 'first', 1000, 500],
        'an error of 1,500 records keeps 1,000 and counts 500 dropped') or diag $r->{out}, $r->{err};
    like($got->[6] // '', qr/\(SQLExecute\) \[500 more records dropped\] in "SELECT \?" at /,
        'its string form says so');

    my $warnings = <<'CHILD';
use Tavrel::DB;
my $db = Tavrel::DB->connect(TavrelTest::DSN);
$db->query('SELECT ?', 1);
my @w = $db->warnings;
print join("\t", scalar @w, map({ $_->state } @w[0, 1, -2, -1]), $w[-1]->message), "\n";
$db->query('SELECT ?', 2);
print scalar(my @none = $db->warnings), "\n";
CHILD
    $r = fault_run(code => $warnings, fault => 'SQLExecute@1=1', diag => '01000|1|first',
        diag2 => '01000|2|more', diag_records => 1200);
    is_deeply([split /\n/, $r->{out}],
        [join("\t", 1001, '01000', '01000', '01000', '01000',
              '200 more informational records were dropped (1000 were kept)'), 0],
        'warnings: 1,000 kept, then one saying how many were dropped') or diag $r->{out}, $r->{err};
    $r = fault_run(code => $warnings, fault => 'SQLExecute@1=1', diag => '01000|1|first',
        diag2 => '01000|2|more', diag_records => 1000);
    like($r->{out}, qr/\A1000\t01000\t01000\t01000\t01000\tmore\n/, 'warnings: 1,000 records are all kept')
        or diag $r->{out}, $r->{err};
}

done_testing;
