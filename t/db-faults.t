# A hostile driver under the object interface: a SQLite session that
# connects, prepares, executes, fetches and commits is run once per ODBC
# call it makes, with that one call failing (and once more with it answering
# with information). A failing call must surface as an exception carrying
# that call's diagnostic, in the operation that made it; nothing may crash
# and every handle must be released exactly once.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault qw(fault_run handle_balance parse_log);

# Steps write "# step NAME" into the interposer's log (both append), so the
# log tells which step made each call. Each step prints one line:
# NAME<TAB>OK<TAB>values, or NAME<TAB>ERR<TAB>state<TAB>native<TAB>call<TAB>message.
my $prelude = <<'CHILD';
use Tavrel::DB;
my @out;
sub mark {
    open my $fh, '>>', $ENV{TAVREL_FAULT_LOG} or return;
    syswrite $fh, "# $_[0]\n";
    close $fh;
}
sub flat {
    my $t = shift;
    $t = ref $t ? ref $t : defined $t ? $t : 'undef';    # objects by class: addresses vary
    $t =~ s/[\t\n]/ /g;
    $t;
}
sub step {
    my ($name, $code) = @_;
    mark("step $name");
    my @r = eval { $code->() };
    if (my $e = $@) {
        push @out, join "\t", $name, 'ERR', ref $e && eval { $e->isa('Tavrel::DB::Error') }
            ? map { flat($_) } $e->state, $e->native, $e->call, $e->message
            : ('', '', '', flat("not an error object: $e"));
        return;
    }
    push @out, join "\t", $name, 'OK', map { flat($_) } @r;
    return @r;
}
END { print "$_\n" for @out }
CHILD

# Objects go away in "release" steps of their own: what they do then is
# not the operation's (a destructor cannot throw), and a temporary would
# hide its clean-up inside the next step.
my $session = $prelude . <<'CHILD';
my ($db) = step(connect => sub { Tavrel::DB->connect(TavrelTest::DSN) });
if ($db) {
    step(create => sub { $db->do('CREATE TABLE t (n INTEGER, s VARCHAR(10), b BLOB)') });
    my ($st) = step(prepare => sub { $db->prepare('INSERT INTO t VALUES (?, ?, ?)') });
    if ($st) {
        for my $values ([1, 'one', Tavrel::DB->binary("\x00\xff")], [2, undef, undef]) {
            my ($r) = step(execute => sub { $st->execute(@$values) });
            step(rows => sub { $r->rows }) if $r;
            step(release => sub { undef $r; 1 });
        }
    }
    my ($res) = step(query => sub { $db->query('SELECT n, s, b FROM t WHERE n > ? ORDER BY n', 0) });
    if ($res) {
        step(columns => sub { map { join ':', @$_{qw(name type type_name)} } $res->column_info });
        step(fetch => sub {
            my $row = $res->array;
            $row ? join '/', map { defined $_ ? unpack('H*', $_) : 'undef' } @$row : 'end';
        }) for 1 .. 3;
        step(more => sub { $res->more ? 1 : 0 });
    }
    step(release => sub { undef $res; 1 });
    step(begin => sub { $db->begin; 1 });
    step(update => sub { $db->do('UPDATE t SET s = ? WHERE n = ?', 'two', 2) });
    step(commit => sub { $db->commit; 1 });
    step(begin => sub { $db->begin; 1 });
    step(delete => sub { $db->do('DELETE FROM t') });
    step(rollback => sub { $db->rollback; 1 });
    my ($count) = step(query => sub { $db->query('SELECT count(*) FROM t') });
    step(fetch => sub { $count->array->[0] }) if $count;
    step(release => sub { undef $count; undef $st; 1 });
    step(autocommit => sub { $db->autocommit(0); $db->autocommit });
    step(autocommit => sub { $db->autocommit(1); $db->autocommit });
    my ($tables) = step(tables => sub { $db->tables(table => 't') });
    step(fetch => sub { lc $tables->hash->{TABLE_NAME} }) if $tables;
    step(release => sub { undef $tables; 1 });
    my ($slow) = step(prepare => sub { $db->prepare('SELECT n FROM t WHERE n = ?') });
    step(timeout => sub { $slow->timeout(30); 1 }) if $slow;
    my ($timed) = step(execute => sub { $slow->execute(1) }) if $slow;
    step(fetch => sub { $timed->array->[0] }) if $timed;
    step(release => sub { undef $timed; undef $slow; 1 });
    step(disconnect => sub { $db->disconnect; 1 });
    step(release => sub { undef $db; 1 });
}
push @out, 'done';
CHILD

my %DIAG_READ = map { $_ => 1 } qw(SQLError SQLGetDiagRec SQLGetDiagField);
# Steps whose every ODBC call must be answered by an exception when it fails.
# Connecting and disconnecting make calls whose failure may be worked
# around (an attribute a driver does not know, a refused free).
my %MUST_DIE = map { $_ => 1 }
    qw(create prepare execute rows query columns fetch more begin update commit delete rollback
       autocommit tables timeout);

# For each call "*" counts (1-based): [step, which line of that step
# (0-based), function, opt].
sub call_steps {
    my ($log) = @_;
    my ($step, %lines, @calls) = ('(load)');
    for my $line (@$log) {
        if ($line =~ /^# step (\S+)/) { $step = $1; $lines{$1}++; next }
        my $call = parse_log($line) or next;
        next if $DIAG_READ{ $call->{fn} };
        push @calls, [$step, ($lines{$step} // 1) - 1, $call->{fn}, $call->{opt}];
    }
    return @calls;
}

# Freeing and closing (SQLFreeStmt, SQLFreeHandle, SQLCloseCursor) tidy up
# after the work is done: their failure may pass without an exception, as
# long as every handle is still released once (checked for every call).
# A query time-out the driver refuses (SQL_ATTR_QUERY_TIMEOUT, attribute 0)
# is enforced by the module's own watchdog instead: checked below.
sub tidying {
    my ($fn, $opt) = @_;
    return 1 if $fn eq 'SQLSetStmtAttr' && defined $opt && $opt == 0;
    return $fn =~ /^(?:SQLFreeStmt|SQLFreeHandle|SQLCloseCursor)$/;
}

# Calls that only set up blocks of rows (row array size, status and count
# pointers, bind type, asking the cursor type): when one fails, the result is
# read one row per fetch instead, so the step may end with the values it
# gives without the fault.
my %BLOCK_SETUP = (SQLSetStmtAttr => { map { $_ => 1 } 5, 25, 26, 27 },
                   SQLGetStmtAttr => { map { $_ => 1 } 6, 27 });
sub block_setup {
    my ($fn, $opt) = @_;
    return defined $opt && $BLOCK_SETUP{$fn} && $BLOCK_SETUP{$fn}{$opt};
}

# Environments made once per process may live until it ends.
sub problems {
    my ($log) = @_;
    my @p = handle_balance($log);
    my $envs = grep { /^SQLAlloc(?:Env|Handle) rc=[01] .*out=0x[1-9a-f]/ && (/^SQLAllocEnv/ || / opt=1\b/) } @$log;
    return $envs <= 2 ? grep { !/^env \S+ allocated but not freed/ } @p : @p;
}

sub steps_of {
    my ($out) = @_;
    return [map { [split /\t/, $_, -1] } grep { length } split /\n/, $out];
}

my $clean = fault_run(code => $session, counts => 1);
is($clean->{status}, 0, 'the session runs') or diag $clean->{err};
my $clean_steps = steps_of($clean->{out});
is($clean_steps->[-1][0], 'done', 'to its end');
my @failed = grep { $_->[1] && $_->[1] eq 'ERR' } @$clean_steps;
is_deeply(\@failed, [], 'with no error') or diag explain \@failed;
is_deeply([problems($clean->{log})], [], 'with every handle released');
my @calls = call_steps($clean->{log});
cmp_ok(scalar @calls, '>', 30, scalar(@calls) . ' ODBC calls');
my %fns;
$fns{ $_->[2] }++ for @calls;
note join ' ', map { "$_=$fns{$_}" } sort keys %fns;
ok((grep { $fns{$_} } qw(SQLAllocHandle SQLPrepare SQLBindParameter SQLExecute SQLEndTran)) == 5,
    'the log shows the ODBC 3 calls of the object interface') or diag explain \%fns;

my (@crashed, @unbalanced, @silent, @wrong_error, @info_changed);
for my $n (1 .. @calls) {
    my ($step, undef, $fn, $opt) = @{ $calls[$n - 1] };
    for my $rc (-1, 1) {
        my $diag = $rc == 1 ? "01000|4321|injected info $n" : "HY000|4321|injected failure $n";
        my $r = fault_run(code => $session, fault => "*\@$n=$rc", diag => $diag);
        my $what = "call $n ($fn" . (defined $opt ? " $opt" : '') . " in $step) answering $rc";
        my $steps = steps_of($r->{out});
        if ($r->{status} != 0 || !@$steps || $steps->[-1][0] ne 'done') {
            push @crashed, "$what: status $r->{status}\n$r->{err}";
            next;
        }
        push @unbalanced, map { "$what: $_" } problems($r->{log});
        if ($rc == 1) {
            # Information is never thrown: the session gives what it gave.
            my %was = map { join("\t", @$_) => 1 } @$clean_steps;
            my @new = grep { !$was{ join "\t", @$_ } } @$steps;
            push @info_changed, "$what: " . join(' | ', map { join ' ', @$_ } @new) if @new
                || @$steps != @$clean_steps;
            next;
        }
        next unless $MUST_DIE{$step} && !tidying($fn, $opt);
        # The step line that made the call, from this run's own log.
        my ($here, $index) = @{ (call_steps($r->{log}))[$n - 1] // [] };
        my $got = defined $here && $here eq $step ? (grep { $_->[0] eq $step } @$steps)[$index] : undef;
        if ($got && $got->[1] eq 'OK' && block_setup($fn, $opt)) {
            my $clean = (grep { $_->[0] eq $step } @$clean_steps)[$index];
            next if $clean && join("\t", @$clean) eq join("\t", @$got);
        }
        if (!$got || $got->[1] ne 'ERR') {
            push @silent, "$what: " . ($got ? join(' ', @$got) : 'no line for the step');
            next;
        }
        my (undef, undef, $state, $native, $call, $message) = @$got;
        push @wrong_error, "$what: got $state/$native/$call/$message"
            unless $state eq 'HY000' && $native eq '4321' && $call eq $fn
                && $message =~ /\binjected failure $n\b/;
    }
}
# Each list names every case that went wrong, not only the first.
sub none {
    my ($list, $name) = @_;
    ok(!@$list, $name) or diag join "\n", @$list[0 .. ($#$list < 40 ? $#$list : 39)],
        @$list > 40 ? ('... ' . (@$list - 40) . ' more') : ();
}
none(\@crashed, 'no failing call ends the session abnormally');
none(\@unbalanced, 'no failing call leaks or double-frees a handle');
none(\@silent, 'every failing call of an operation ends it with an exception');
none(\@wrong_error, "the exception is the failing call's: its state, native number, call and message");
none(\@info_changed, 'information from any call changes nothing and is never thrown');

# ---- one failure, read closely -----------------------------------------------

my $one = $prelude . <<'CHILD';
my $db = Tavrel::DB->connect(TavrelTest::DSN);
my $res;
step(query => sub { $res = $db->query('SELECT ?', 1); 1 });
step(warnings => sub { map { join '/', $_->state, $_->native, $_->message } $db->warnings });
step(fetch => sub { $res->array->[0] });
step(warnings => sub { scalar(my @w = $db->warnings) });
step(again => sub { $db->query('SELECT ?', 2)->array->[0] });
step(stringified => sub { my $e = eval { $db->query('SELECT ?', 3) } ? 'lived' : $@;
    (ref $e ? scalar(@{ $e->records }) : 'none', "$e") });
CHILD

my $r = fault_run(code => $one, fault => 'SQLExecute@1=-1,SQLExecute@3=-1', diag => 'HY000|4321|injected failure');
my %line = map { $_->[0] => $_ } reverse @{ steps_of($r->{out}) };
is_deeply($line{query}, [qw(query ERR HY000 4321 SQLExecute), 'injected failure'],
    'a failing SQLExecute: its state, native number, call and message')
    or diag $r->{err};
is_deeply($line{again}, [qw(again OK 2)], 'the connection goes on');
is_deeply($line{stringified},
    ['stringified', 'OK', 1, 'injected failure [state HY000] (SQLExecute) in "SELECT ?" at fault-child line '
        . (($prelude =~ tr/\n//) + 8) . '. '],
    'one record, and one line: "<message> [state <STATE>] (<call>) in "<sql>" at <file> line <n>."');

# Two records: ->records has both, in order; the error is the first.
my $records = $prelude . <<'CHILD';
my $db = Tavrel::DB->connect(TavrelTest::DSN);
step(query => sub { $db->query('SELECT ?', 1) });
my $e = eval { $db->query('SELECT ?', 1); 1 } ? undef : $@;
step(records => sub { map { join '/', map { $_ // 'undef' } TavrelDB::field($_, 'state'),
    TavrelDB::field($_, 'native'), TavrelDB::field($_, 'message') } @{ $e->records } });
step(error => sub { join '/', $e->state, $e->native, $e->message, "$e" });
my $res = $db->query('SELECT ?', 2);
step(warnings => sub { map { join '/', $_->state, $_->message } $db->warnings });
package TavrelDB;
sub field { my ($r, $f) = @_; ref $r eq 'HASH' ? $r->{$f} : $r->$f }
CHILD
$r = fault_run(code => $records, fault => 'SQLExecute@2=-1',
    diag => 'HY000|11|first record', diag2 => '01000|22|second record');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
is_deeply($line{records}, ['records', 'OK', 'HY000/11/first record', '01000/22/second record'],
    'records: every diagnostic record, in order') or diag $r->{out}, $r->{err};
is_deeply($line{error}, ['error', 'OK',
    'HY000/11/first record/first record [state HY000] (SQLExecute) in "SELECT ?" at fault-child line '
        . (($prelude =~ tr/\n//) + 3) . '. '],
    'the error itself is the first record');
$r = fault_run(code => $records, fault => 'SQLExecute@2=-1,SQLExecute@3=1',
    diag => '01000|11|first note', diag2 => '01000|22|second note');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
is_deeply($line{warnings}, ['warnings', 'OK', '01000/first note', '01000/second note'],
    'warnings: one object per informational record') or diag $r->{out};

$r = fault_run(code => $one, fault => 'SQLExecute@1=-1,SQLGetDiagRec@1=-2');
%line = map { $_->[0] => $_ } reverse @{ steps_of($r->{out}) };
ok($line{query} && $line{query}[1] eq 'ERR' && $line{query}[2] =~ /^\w{5}$/,
    'a failure whose diagnostic cannot be read still dies with a state') or diag explain $line{query};

$r = fault_run(code => $one, fault => 'SQLExecute@1=1', diag => '01000|77|injected info');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
is_deeply($line{fetch}, [qw(fetch OK 1)], 'information is not thrown');
my @warnings = grep { $_->[0] eq 'warnings' } @{ steps_of($r->{out}) };
is_deeply($warnings[0], [qw(warnings OK), '01000/77/injected info'], 'warnings: the last call\'s information');
is_deeply($warnings[1], [qw(warnings OK 0)], 'the next call clears them');

# A value read with SQLGetData that answers with information: its records
# are the warnings of the call that read it.
my $valueInfo = $prelude . <<'CHILD';
my $db = Tavrel::DB->connect(TavrelTest::DSN, fetch => 'getdata');
my $res = $db->query("SELECT 'abc'");
step(array => sub { $res->array->[0] });
step(warnings => sub { map { join '/', $_->state, $_->native, $_->message } $db->warnings });
step(again => sub { $db->query("SELECT 'def'")->array->[0] });
step(warnings => sub { scalar(my @w = $db->warnings) });
CHILD
$r = fault_run(code => $valueInfo, fault => 'SQLGetData@1=1', diag => '01S07|5|injected value note');
@warnings = grep { $_->[0] eq 'warnings' } @{ steps_of($r->{out}) };
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
is_deeply($line{array}, [qw(array OK abc)], 'a value read with information is handed out whole')
    or diag $r->{out}, $r->{err};
is_deeply($warnings[0], [qw(warnings OK), '01S07/5/injected value note'],
    'and its information is the warnings of the call that read it');
is_deeply([$line{again}, $warnings[1]], [[qw(again OK def)], [qw(warnings OK 0)]],
    'a read without information leaves none');

# ---- a query time-out the driver refuses --------------------------------------

# A count of some minutes on any machine: only the time-out ends it.
my $slow = $prelude . <<'CHILD';
my $db = Tavrel::DB->connect(TavrelTest::DSN);
my $st = $db->prepare('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c'
    . ' WHERE x < 3000000000) SELECT count(*) FROM c');
$st->timeout(1);
my $t0 = time;
step(execute => sub { $st->execute->array->[0] });
step(seconds => sub { time - $t0 });
step(after => sub { $db->query('SELECT 9')->array->[0] });
CHILD
$r = fault_run(code => $slow);
my ($nth) = grep { / opt=0\b/ } grep { /^SQLSetStmtAttr / } @{ $r->{log} };
my $which = 0;
for (grep { /^SQLSetStmtAttr / } @{ $r->{log} }) { $which++; last if / opt=0\b/ }
SKIP: {
    skip 'the time-out is not set through SQL_ATTR_QUERY_TIMEOUT', 3 unless $nth;
    $r = fault_run(code => $slow, fault => "SQLSetStmtAttr\@$which=-1", diag => 'HYC00|0|not supported');
    %line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
    ok($line{execute} && $line{execute}[1] eq 'ERR' && $line{execute}[2] =~ /^(?:HYT00|HY008)$/,
        'a time-out the driver refuses is enforced all the same') or diag $r->{out}, $r->{err};
    SKIP: {
        # valgrind runs one thread at a time: the watchdog's turn comes late.
        skip 'timings mean nothing under valgrind', 1 if ($ENV{LD_PRELOAD} // '') =~ /vgpreload/;
        cmp_ok(($line{seconds} // [])->[2] // 99, '<', 5, 'long before the statement would end');
    }
    is_deeply($line{after}, [qw(after OK 9)], 'and the connection goes on');
}

# ---- a call that outlives its deadline unseen ----------------------------------

# The call runs past its time-out while the watchdog's thread gets no turn
# (a loaded machine, valgrind's one thread at a time; here the interposer
# holds the CPU), then fails: a driver that enforces the time-out it was
# given ends the call itself (psqlODBC's statement_timeout, 57014; through
# its cursor a fetch may fail with no diagnostic at all). The call met the
# time-out: it dies with HYT00, the driver's records after it.
my $unseen = $prelude . <<'CHILD';
my $db = Tavrel::DB->connect('DSN=' . TavrelTest::DSN . ';StepAPI=1', query_timeout => 0.3);
my $st = $db->prepare('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c'
    . ' WHERE x < 10) SELECT x FROM c');
my $failure;
step(read => sub {
    my $n = eval { my $n = 0; my $res = $st->execute; $n++ while $res->array; $n };
    $failure = $@ or return $n;
    die $failure;
});
step(records => sub { map { $_->state . ' ' . $_->message } @{ $failure->records } })
    if ref $failure;
step(after => sub { $db->query('SELECT 9')->array->[0] });
CHILD
for my $case (
    ['an execution', 'SQLExecute', '-1', '57014|7|canceling statement due to statement timeout',
        qr/statement timeout/],
    ['a fetch', 'SQLFetch', '-1:pass', undef, qr/no diagnostic/],
) {
    my ($what, $call, $rc, $diag, $driver) = @$case;
    $r = fault_run(code => $unseen, fault => "$call\@1=$rc", ($diag ? (diag => $diag) : ()),
        env => { TAVREL_FAULT_HOLD => "$call\@1=800" });
    SKIP: {
        skip "no real-time scheduling here: $1", 3 if $r->{err} =~ /odbcfault: no hold \((.*?)\)/;
        %line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
        is(($line{read} // [])->[2], 'HYT00', "$what failing past its deadline dies with HYT00")
            or diag $r->{out}, $r->{err};
        my @records = @{ $line{records} || [] };
        like($records[3] // '', $driver, "$what: the driver's failure follows");
        is_deeply($line{after}, [qw(after OK 9)], "$what: the connection goes on");
    }
}

# ---- a commit whose autocommit-on breaks the link ---------------------------

# The driver answers the commit without the server (MariaDB's driver does at
# times: a SIGSTOPped server let its SQLEndTran succeed), then the link
# breaks as autocommit goes back on, which itself commits at a server it
# reaches. Whether the work committed is not known: 08007, never done, and
# the next call does not take the transaction for open.
my $unknown = $prelude . <<'CHILD';
for my $reconnect (0, 1) {
    my ($db) = step("connect$reconnect" => sub {
        Tavrel::DB->connect(TavrelTest::DSN, reconnect => $reconnect) });
    next unless $db;
    step("begin$reconnect" => sub { $db->begin });
    step("commit$reconnect" => sub { $db->commit });
    step("next$reconnect" => sub { $db->query('SELECT 7')->array->[0] });
}
CHILD
$r = fault_run(code => $unknown,
    fault => 'SQLEndTran@1=0,SQLSetConnectAttr@3=-1,SQLEndTran@2=0,SQLSetConnectAttr@6=-1',
    diag => '08S01|2013|Lost connection to server during query');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
for my $reconnect (0, 1) {
    my $how = $reconnect ? 'reconnecting' : 'plain';
    is(($line{"commit$reconnect"} // [])->[2], '08007', "$how: the commit dies with 08007")
        or diag $r->{out}, $r->{err};
    like(($line{"commit$reconnect"} // [])->[5] // '', qr/not known/, "$how: saying the outcome is not known");
}
is(($line{next0} // [])->[2], '08S01', 'plain: the next call meets the lost link');
unlike(($line{next0} // [])->[5] // '', qr/transaction open/, 'not taking the transaction for open');
is_deeply($line{next1}, [qw(next1 OK 7)], 'reconnecting: the next call connects again');

# ---- the password in a driver's message ------------------------------------

my $login = $prelude . <<'CHILD';
my ($db) = step(connect => sub {
    Tavrel::DB->connect(TavrelTest::DSN, user => 'someone', password => 'Sekrit99') });
step(warnings => sub { map { $_->message } $db->warnings }) if $db;
step(printed => sub { "$db" }) if $db;
CHILD
$r = fault_run(code => $login, fault => 'SQLDriverConnect@1=-1',
    diag => '28000|1|login refused for UID=someone;PWD=Sekrit99; (Sekrit99)');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
ok($line{connect} && $line{connect}[1] eq 'ERR', 'a refused login dies') or diag $r->{out}, $r->{err};
unlike($r->{out}, qr/Sekrit99/, 'the password does not appear in the error');
like($line{connect}[5] // '', qr/\*\*\*/, 'it is replaced by ***');
$r = fault_run(code => $login, fault => 'SQLDriverConnect@1=1', diag => '01000|1|connected with PWD=Sekrit99');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
is(($line{connect} // [])->[1], 'OK', 'a login with information connects');
unlike($r->{out}, qr/Sekrit99/, 'the password appears in no warning and not in the printed object');
like(($line{warnings} // [])->[2] // '', qr/\*\*\*/, 'the warning shows *** in its place');

# ---- a success record before the one that says what failed ------------------
# One driver manager answers a driver it cannot load with a 00000 record
# first; the error is the record that is not a success.
my $success_first = $prelude . <<'CHILD';
step(connect => sub { Tavrel::DB->connect(TavrelTest::DSN) });
step(records => sub {
    eval { Tavrel::DB->connect(TavrelTest::DSN) };
    map { $_->state } @{ $@->records } });
step(listed => sub { Tavrel::DB->connect([TavrelTest::DSN]) });
CHILD
$r = fault_run(code => $success_first, fault => 'SQLDriverConnect@1=-1,SQLDriverConnect@2=-1,SQLDriverConnect@3=-1',
    diag => '00000|0|libnosuch.so: cannot open shared object file', diag2 => 'IM003|0|Specified driver could not be loaded');
%line = map { $_->[0] => $_ } @{ steps_of($r->{out}) };
is(($line{connect} // [])->[2], 'IM003', 'a connect dies with the record that is not a success')
    or diag $r->{out}, $r->{err};
like(($line{connect} // [])->[5] // '', qr/Specified driver could not be loaded \(libnosuch\.so: cannot open/,
    'its message keeps what the record before it said');
is_deeply([@{ $line{records} // [] }[2, 3]], [qw(00000 IM003)], 'and keeps both records');
is(($line{listed} // [])->[2], 'IM003', 'so does a connect through a list of servers');

done_testing;
