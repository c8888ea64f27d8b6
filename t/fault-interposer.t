# The fault interposer and its helper: reading logs, then forcing codes and
# scripting diagnostics under the built module with the real driver manager
# and the SQLite3 driver.
use strict;
use warnings;
use Test::More;
use Config;
use lib 't/lib';
use TavrelFault qw(fault_run handle_balance calls parse_log interposer_path);

# ---- the log readers, on logs written by hand ----------------------------

is_deeply(parse_log('SQLFreeStmt rc=-1 in=0xAB opt=1 forced'),
    { fn => 'SQLFreeStmt', rc => -1, in => '0xab', opt => 1, forced => 1 }, 'a log line reads');
is(parse_log('not a log line'), undef, 'anything else does not');

my @clean = (
    'SQLAllocEnv rc=0 out=0x10',
    'SQLAllocConnect rc=0 in=0x10 out=0x20',
    'SQLAllocStmt rc=0 in=0x20 out=0x30',
    'SQLFreeStmt rc=0 in=0x30 opt=0',
    'SQLFreeStmt rc=0 in=0x30 opt=1',
    'SQLAllocStmt rc=0 in=0x20 out=0x30',    # the same address again, after its free
    'SQLError rc=100 in=0x30',
    'SQLFreeStmt rc=0 in=0x30 opt=1',
    'SQLDisconnect rc=0 in=0x20',
    'SQLFreeConnect rc=0 in=0x20',
    'SQLFreeEnv rc=0 in=0x10',
);
is_deeply([handle_balance(\@clean)], [], 'balanced log: no problems');
is_deeply([calls(\@clean)],
    [qw(SQLAllocEnv SQLAllocConnect SQLAllocStmt SQLFreeStmt SQLFreeStmt SQLAllocStmt SQLError
        SQLFreeStmt SQLDisconnect SQLFreeConnect SQLFreeEnv)], 'calls in order');

my @bad = (
    'SQLAllocEnv rc=0 out=0x10',
    'SQLAllocEnv rc=-1 out=0x0 forced',          # a failed allocation allocates nothing
    'SQLAllocConnect rc=1 in=0x10 out=0x20',     # success with info does
    'SQLAllocStmt rc=0 in=0x20 out=0x30',
    'SQLFreeStmt rc=0 in=0x30 opt=0',            # closing is not freeing
    'SQLFreeConnect rc=-1 in=0x20',              # refused: still alive
    'SQLFreeEnv rc=0 in=0x10',
    'SQLFreeEnv rc=-2 in=0x10',                  # a second try, whatever it returned
    'SQLFreeStmt rc=0 in=0x99 opt=1',
);
my @problems = handle_balance(\@bad);
is(scalar @problems, 4, 'four problems') or diag explain \@problems;
like($problems[0], qr/^env 0x10 freed twice/, 'double free');
like($problems[1], qr/^stmt 0x99 freed but never allocated/, 'free of an unknown handle');
like($problems[2], qr/^dbc 0x20 allocated but not freed/, 'refused free leaves a leak');
like($problems[3], qr/^stmt 0x30 allocated but not freed/, 'SQL_CLOSE leaves a leak');

# ODBC 3 allocations and frees log the handle type as opt (1 env, 2 dbc,
# 3 stmt, 4 desc) and balance together with the ODBC 2 ones.
my @mixed = (
    'SQLAllocHandle rc=0 out=0x10 opt=1',
    'SQLAllocHandle rc=0 in=0x10 out=0x20 opt=2',
    'SQLAllocHandle rc=0 in=0x20 out=0x30 opt=3',
    'SQLAllocStmt rc=0 in=0x20 out=0x40',
    'SQLAllocHandle rc=-1 in=0x20 out=0x0 opt=3 forced',
    'SQLGetDiagRec rc=0 in=0x20 opt=1 scripted',
    'SQLFreeHandle rc=0 in=0x40 opt=3',          # made the ODBC 2 way, freed the ODBC 3 way
    'SQLFreeStmt rc=0 in=0x30 opt=1',            # and the other way round
    'SQLDisconnect rc=0 in=0x20',
    'SQLFreeHandle rc=0 in=0x20 opt=2',
    'SQLFreeEnv rc=0 in=0x10',
);
is_deeply([handle_balance(\@mixed)], [], 'ODBC 3 handles balance with ODBC 2 ones');
my @bad3 = (
    'SQLAllocHandle rc=0 out=0x10 opt=1',
    'SQLAllocHandle rc=0 in=0x10 out=0x20 opt=2',
    'SQLAllocHandle rc=0 in=0x20 out=0x30 opt=3',
    'SQLAllocHandle rc=0 in=0x20 out=0x31 opt=3',
    'SQLFreeHandle rc=0 in=0x30 opt=3',
    'SQLFreeHandle rc=-2 in=0x30 opt=3',         # a second try
    'SQLFreeHandle rc=-1 in=0x20 opt=2',         # refused
    'SQLFreeHandle rc=0 in=0x10 opt=1',
);
my @p3 = handle_balance(\@bad3);
is(scalar @p3, 3, 'three ODBC 3 problems') or diag explain \@p3;
like($p3[0], qr/^stmt 0x30 freed twice/, 'ODBC 3 double free');
like($p3[1], qr/^dbc 0x20 allocated but not freed/, 'refused SQLFreeHandle leaves a leak');
like($p3[2], qr/^stmt 0x31 allocated but not freed/, 'a statement never freed');

# ---- under the module -----------------------------------------------------

my ($module) = grep { -f } "blib/arch/auto/Tavrel/Tavrel.$Config{dlext}";
unless ($module) {
    done_testing;
    exit;
}
my $so = eval { interposer_path() };
unless ($so) {
    diag $@;
    fail 'the interposer builds';
    done_testing;
    exit;
}

my $session = q{
    my ($db, $e, $t) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
    print "connect $db|$e|$t\n";
    # Connection 0 is the module itself: a failed connect ends the session.
    exit 0 unless $db;
    for my $sql ('create table t (a integer)', 'insert into t values (7)', 'select a from t') {
        my @r = Tavrel::ODBCExecute($db, $sql);
        print "execute ", join('|', @r), "\n";
    }
    for (1 .. 5) {
        my ($fe, @row) = Tavrel::ODBCFetch($db);
        print "fetch ", join('|', $fe, @row), "\n";
        last if $fe;
    }
    Tavrel::ODBCDisconnect();
    print "done\n";
};

my $r = fault_run(code => $session, counts => 1);
is($r->{status}, 0, 'pass-through: the child exits 0') or diag $r->{err};
is($r->{err}, '', 'pass-through: nothing on stderr');
like($r->{out}, qr/^connect 1\|0\|\n.*^execute 0\|a\n.*^fetch 0\|7\n^fetch 1\|No data records remain\.\n^done\n\z/ms,
    'pass-through: the session works') or diag $r->{out};
is_deeply([grep { / (?:forced|scripted)/ } @{ $r->{log} }], [], 'pass-through: nothing forced');
my @names = calls($r->{log});
is($names[0], 'SQLAllocEnv', 'the log starts with the environment');
ok((grep { $_ eq 'SQLExecDirect' } @names) == 3, 'three executes logged');
my $c = $r->{counts};
is($c->{calls}, scalar(grep { $_ ne 'SQLError' } @names), 'counts: calls are those "*" counts');
is($c->{error_calls}, scalar(grep { $_ eq 'SQLError' } @names), 'counts: SQLError calls');
is($c->{dbc_alloc}, 1, 'counts: one connection');
is($c->{dbc_free}, 1, 'counts: freed');
ok($c->{stmt_alloc} >= 3, 'counts: statements allocated');
is($c->{stmt_drop}, $c->{stmt_alloc}, 'counts: every statement dropped');
is_deeply([grep { !/^env / } handle_balance($r->{log})], [], 'connection and statements balanced');

$r = fault_run(code => 'print join("|", Tavrel::ODBCGetError(0)), "\n";', fault => 'SQLAllocEnv@1=-1');
is($r->{out}, "911|Ran out of memory allocating ODBC enviroment\n", 'forced SQLAllocEnv failure')
    or diag $r->{err};
is($r->{log}[0], 'SQLAllocEnv rc=-1 out=0x0 forced', 'logged as forced, no handle');

my $execute = q{
    my ($db) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
    print join('|', Tavrel::ODBCExecute($db, 'select 1')), "\n";
    Tavrel::ODBCDisconnect();
};
$r = fault_run(code => $execute, fault => 'SQLExecDirect@1=-1', diag => 'S1000|4242|forced failure');
is($r->{out}, "4242|forced failure\n", 'the scripted diagnostic reaches the script');
my ($at) = grep { $r->{log}[$_] =~ /^SQLExecDirect rc=-1 .*forced$/ } 0 .. $#{ $r->{log} };
ok(defined $at && $r->{log}[$at + 1] =~ /^SQLError rc=0 .* scripted$/, 'SQLError right after, scripted')
    or diag explain $r->{log};

$r = fault_run(code => $execute, fault => 'SQLExecDirect@1=-1');
like($r->{out}, qr/^\d+\|Forced SQLExecDirect failure$/, 'default diagnostic names the function');

$r = fault_run(code => $execute, fault => 'SQLExecDirect@1=-1,SQLError@1=-2');
ok((grep { /^SQLError rc=-2 .*forced$/ } @{ $r->{log} }), 'SQLError itself can be forced');
ok(!(grep { /scripted/ } @{ $r->{log} }), 'the forced SQLError used up the owed diagnostic');

$r = fault_run(code => q{
    my @c = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
    print join('|', @c), "\n";
    Tavrel::ODBCDisconnect();
}, fault => 'SQLDriverConnect@1=1', diag => '01000|0|forced info');
is($r->{out}, "1|0|forced info\n", 'success with info: the real connect is made, the info read');

$r = fault_run(code => $execute, fault => 'SQLExecDirect@1=-1,bogus,SQLNope@1=-1');
like($r->{err}, qr/malformed TAVREL_FAULT rule 'bogus'.*malformed TAVREL_FAULT rule 'SQLNope\@1=-1'/s,
    'malformed rules are reported');
like($r->{out}, qr/Forced SQLExecDirect failure/, 'the good rule still applies');

# A forced SQLDisconnect leaves the connection open, so the driver manager
# refuses to free it: the leak must show. (The module tries a refused
# disconnect once more, so both attempts are made to fail.)
$r = fault_run(code => $execute, fault => 'SQLDisconnect@1=-1,SQLDisconnect@2=-1', counts => 1);
is($r->{counts}{dbc_free}, 0, 'a refused free is not counted as a free');
ok($r->{counts}{free_failed} >= 1, 'but as a failed one');
ok((grep { /^dbc .* allocated but not freed/ } handle_balance($r->{log})), 'the balance shows the leak');

# Every call in turn, failing and with info: the child must never crash, and
# no handle may be freed twice or freed without being allocated.
my $clean = fault_run(code => $session, counts => 1);
my $total = $clean->{counts}{calls};
ok($total > 10, "$total calls in the session");
for my $n (1 .. $total) {
    for my $rc (-1, 1) {
        my $run = fault_run(code => $session, fault => "*\@$n=$rc");
        my @seen = grep { !/^SQLError / } @{ $run->{log} };
        my $nth = $seen[$n - 1] // '';
        my $ok = $run->{status} == 0 && $run->{err} eq ''
            && ($nth =~ / forced$/ || ($rc == 1 && $nth !~ / rc=0 /));
        my @wrong = grep { /freed twice|never allocated/ } handle_balance($run->{log});
        ok($ok && !@wrong, "*\@$n=$rc: $nth")
            or diag explain { status => $run->{status}, err => $run->{err}, wrong => \@wrong,
                              log => $run->{log} };
    }
}

# Other preloads stay first.
my ($libm) = grep { -e } map { "$_/libm.so.6" } qw(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /lib);
SKIP: {
    skip 'no libm.so.6 to preload', 1 unless $libm;
    # (a sanitizer run's own preloads must stay in front of both)
    my @before = (grep({ length } split /[:\s]+/, $ENV{LD_PRELOAD} // ''), $libm);
    $r = fault_run(code => 'print $ENV{LD_PRELOAD};', env => { LD_PRELOAD => join(':', @before) });
    is($r->{out}, join(':', @before, $so), 'LD_PRELOAD is appended to');
}

# The log survives a child that dies.
$r = fault_run(code => q{
    my ($db) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
    kill 'KILL', $$;
    sleep 5;
});
is($r->{signal}, 9, 'the child was killed');
is($r->{status}, 137, 'and its status is not 0');
ok((grep { /^SQLDriverConnect rc=0 / } @{ $r->{log} }), 'its log lines are there');

done_testing;
