# The fault interposer and its helper: reading logs, then forcing codes and
# scripting diagnostics under the built module with the real driver manager
# and the SQLite3 driver.
use strict;
use warnings;
use Test::More;
use Config;
use lib 't/lib';
use TavrelFault qw(fault_run handle_balance calls parse_log interposer_path);
use TavrelTest qw(sqlite_connstr);
use File::Temp ();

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

# ---- the ODBC 3 entry points, under a small C client ------------------------
#
# The object interface calls the ODBC 3 functions; a client of its own checks
# the interposer's side of them without the module.

SKIP: {
    my $client = _build_client() or skip 'no C compiler or unixODBC headers', 1;
    my $run = sub {
        my (%o) = @_;
        my $dir = File::Temp::tempdir('tavrel-odbc3-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        local $ENV{LD_PRELOAD} = join ':', grep({ length } split /[:\s]+/, $ENV{LD_PRELOAD} // ''), $so;
        local $ENV{TAVREL_FAULT} = $o{fault} // '';
        local $ENV{TAVREL_FAULT_DIAG} = $o{diag} // '';
        local $ENV{TAVREL_FAULT_DIAG2} = $o{diag2} // '';
        local $ENV{TAVREL_FAULT_LOG} = "$dir/log";
        local $ENV{TAVREL_FAULT_COUNTS} = "$dir/counts";
        my $out = `'$client' '${\ sqlite_connstr("$dir/o3.db")}' 2>&1`;
        my $status = $?;
        open my $fh, '<', "$dir/log" or die "$dir/log: $!";
        my @log = map { chomp; $_ } <$fh>;
        open my $ch, '<', "$dir/counts";
        my %counts = map { /^(\w+) (\d+)$/ ? ($1, $2) : () } <$ch>;
        return { out => $out, status => $status, log => \@log, counts => \%counts };
    };

    my $r = $run->();
    like($r->{out}, qr/^execute 0\n^value 42\n^endtran 0\n^done\n\z/m, 'ODBC 3: the client runs')
        or diag $r->{out};
    is_deeply([calls($r->{log})], [qw(SQLAllocHandle SQLSetEnvAttr SQLAllocHandle SQLDriverConnect
        SQLAllocHandle SQLPrepare SQLBindParameter SQLExecute SQLFetch SQLGetData SQLCloseCursor
        SQLEndTran SQLFreeHandle SQLDisconnect SQLFreeHandle SQLFreeHandle)],
        'ODBC 3: every call logged once; the manager\'s own SQLGetInfo inside SQLEndTran is not')
        or diag explain $r->{log};
    is_deeply([handle_balance($r->{log})], [], 'ODBC 3: balanced');
    is_deeply([@{ $r->{counts} }{qw(env_alloc env_free dbc_alloc dbc_free stmt_alloc stmt_drop)}],
        [1, 1, 1, 1, 1, 1], 'ODBC 3: SQLAllocHandle and SQLFreeHandle counted by type');

    $r = $run->(fault => 'SQLExecute@1=-1', diag => 'HY000|9|boom');
    like($r->{out}, qr/^execute -1\ncount 0 1\ndiag 1 0 HY000 9 boom\ndiag 2 100 - 0 -\n/m,
        'ODBC 3: a forced failure has one scripted record, then no more') or diag $r->{out};
    is($r->{counts}{diagrec_calls}, 2, 'ODBC 3: SQLGetDiagRec calls counted');
    $r = $run->(fault => 'SQLExecute@1=-1', diag => 'HY000|9|boom', diag2 => '01000|8|and more');
    like($r->{out}, qr/^count 0 2\ndiag 1 0 HY000 9 boom\ndiag 2 0 01000 8 and more\ndiag 3 100 /m,
        'ODBC 3: TAVREL_FAULT_DIAG2 scripts a second record') or diag $r->{out};
    $r = $run->(fault => 'SQLExecute@1=1', diag => '01000|1|note');
    like($r->{out}, qr/^execute 1\ncount 0 1\ndiag 1 0 01000 1 note\ndiag 2 100 /m,
        'ODBC 3: forced information is read the same way') or diag $r->{out};
    $r = $run->(fault => 'SQLAllocHandle@3=-1');
    like($r->{out}, qr/^stmt -1\n/m, 'ODBC 3: a forced allocation fails');
    ok((grep { /^SQLAllocHandle rc=-1 in=\S+ out=0x0 opt=3 forced$/ } @{ $r->{log} }),
        'logged as forced, with no handle');
    is_deeply([handle_balance($r->{log})], [], 'and nothing to free');

    my $total = grep { !/^SQLGetDiag/ } @{ $run->()->{log} };
    my @bad;
    for my $n (1 .. $total) {
        for my $rc (-1, 1) {
            my $f = $run->(fault => "*\@$n=$rc");
            my @seen = grep { !/^SQLGetDiag/ } @{ $f->{log} };
            push @bad, "*\@$n=$rc: status $f->{status}" if $f->{status};
            push @bad, "*\@$n=$rc: not forced: " . ($seen[$n - 1] // 'none')
                unless ($seen[$n - 1] // '') =~ / forced$/ || $rc == 1;
            push @bad, map { "*\@$n=$rc: $_" } grep { /freed twice|never allocated/ } handle_balance($f->{log});
        }
    }
    is_deeply(\@bad, [], "ODBC 3: each of the $total calls can be forced, and \"*\" counts them");
}

sub _build_client {
    my $dir = File::Temp::tempdir('tavrel-odbc3c-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    open my $fh, '>', "$dir/client.c" or return undef;
    print {$fh} <<'C';
#include <stdio.h>
#include <string.h>
#include <sql.h>
#include <sqlext.h>

/* Prints every diagnostic record of a handle: "diag N rc STATE NATIVE TEXT". */
static void diags(SQLSMALLINT type, SQLHANDLE h)
{
    SQLINTEGER count = -1;
    SQLRETURN frc = SQLGetDiagField(type, h, 0, SQL_DIAG_NUMBER, &count, 0, NULL);
    printf("count %d %d\n", (int)frc, (int)count);
    for (SQLSMALLINT i = 1; i <= 3; i++) {
        SQLCHAR state[6] = "", text[256] = "";
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len);
        printf("diag %d %d %s %d %s\n", i, (int)rc, rc == SQL_NO_DATA ? "-" : (char *)state,
               (int)native, rc == SQL_NO_DATA ? "-" : (char *)text);
        if (rc == SQL_NO_DATA)
            break;
    }
}

int main(int argc, char **argv)
{
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT stmt;
    if (argc < 2)
        return 2;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    printf("env %d\n", (int)rc);
    if (!SQL_SUCCEEDED(rc))
        return 0;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    printf("dbc %d\n", (int)rc);
    if (!SQL_SUCCEEDED(rc))
        goto env;
    rc = SQLDriverConnect(dbc, NULL, (SQLCHAR *)argv[1], SQL_NTS, NULL, 0, NULL,
                          SQL_DRIVER_NOPROMPT);
    printf("connect %d\n", (int)rc);
    if (!SQL_SUCCEEDED(rc))
        goto dbc;
    rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    printf("stmt %d\n", (int)rc);
    if (!SQL_SUCCEEDED(rc))
        goto disconnect;
    printf("prepare %d\n", (int)SQLPrepare(stmt, (SQLCHAR *)"SELECT ?", SQL_NTS));
    {
    SQLBIGINT v = 42;
    SQLLEN ind = 0;
    printf("bind %d\n", (int)SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT,
                                              0, 0, &v, 0, &ind));
    rc = SQLExecute(stmt);
    printf("execute %d\n", (int)rc);
    if (rc != SQL_SUCCESS)
        diags(SQL_HANDLE_STMT, stmt);
    if (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(stmt))) {
        char buf[32] = "";
        SQLLEN len = 0;
        SQLGetData(stmt, 1, SQL_C_CHAR, buf, sizeof buf, &len);
        printf("value %s\n", buf);
    }
    }
    SQLCloseCursor(stmt);
    printf("endtran %d\n", (int)SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
disconnect:
    SQLDisconnect(dbc);
dbc:
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
env:
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    printf("done\n");
    return 0;
}
C
    close $fh;
    local $ENV{LD_PRELOAD};
    return system("cc -o '$dir/client' '$dir/client.c' -lodbc >/dev/null 2>&1") == 0 ? "$dir/client" : undef;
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
