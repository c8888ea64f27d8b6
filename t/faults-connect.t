# Connecting and renewing statements when the driver manager fails, answers
# with information or refuses an option. The failures are injected below
# the module by the ODBC interposer; every handle allocated must be
# released exactly once whatever failed.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault;

# The child prints one line per result list, fields joined by '|'.
my $show = 'sub show { print join("|", map { defined ? $_ : "undef" } @_), "\n" }';

sub child {
    my (%args) = @_;
    my $r = fault_run(%args, code => "$show\n$args{code}");
    is($r->{status}, 0, 'the child ran to its end') or diag $r->{err};
    # The shared environment allocated at load lives as long as the process.
    my ($boot) = grep { /^SQLAllocEnv/ } @{ $r->{log} };
    my @problems = grep { !($boot && /^env \S+ allocated but not freed: line \d+ \(\Q$boot\E\)/) }
        handle_balance($r->{log});
    ok(!@problems, 'every handle released exactly once') or diag join "\n", @problems;
    return ([split /\n/, $r->{out}], $r);
}

subtest 'the shared environment cannot be allocated at load' => sub {
    my ($out) = child(fault => 'SQLAllocEnv@1=-1', code => <<'CHILD');
show(Tavrel::ODBCGetError(0));
show(scalar grep { defined &{"Tavrel::$_"} } qw(constant ODBCConnect ODBCExecute ODBCFetch
    ODBCDisconnect ODBCGetError ODBCTableList ODBCGetMaxBufSize ODBCSetMaxBufSize ODBCGetConnections
    ODBCGetStmtCloseType ODBCSetStmtCloseType ODBCGetDSN ODBCDataSources ODBCDrivers ODBCRowCount
    ODBCCleanError Info ODBCColAttributes));
show(Tavrel::ODBCDataSources());
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
show($db);
Tavrel::ODBCDisconnect();
CHILD
    is_deeply($out, ['911|Ran out of memory allocating ODBC enviroment', '19',
        '911|No such ODBC connection.', '1'],
        'the module loads with the error on connection 0; enumerations fail; connections still work');
};

my $connect = <<'CHILD';
show(Tavrel::ODBCConnect(TavrelTest::DSN));
show(Tavrel::ODBCGetError(1));
show(Tavrel::ODBCConnect(TavrelTest::DSN));
Tavrel::ODBCDisconnect();
CHILD

# fault rule, diagnostic, expected result of the failing connect
my @connectCases = (
    ['SQLAllocEnv@2=-1', undef, '0|911|Ran out of memory allocating ODBC enviroment'],
    ['SQLAllocConnect@1=-1', 'S1001|77|no memory for a connection', '0|77|no memory for a connection'],
    ['SQLDriverConnect@1=-1', '08001|1234|server unreachable', '0|1234|server unreachable'],
    ['SQLDriverConnect@1=-1', '08001|0|no native number', '0|1|no native number'],
    ['SQLAllocStmt@1=-1', 'S1001|55|no statement', '0|55|no statement'],
);
for my $case (@connectCases) {
    my ($fault, $diag, $first) = @$case;
    subtest "connect failing at $fault" => sub {
        my ($out, $r) = child(fault => $fault, diag => $diag, code => $connect);
        is($out->[0], $first, 'fails with the captured error');
        is($out->[1], '911|No such ODBC connection.', 'no connection was left behind');
        like($out->[2], qr/^2\|0\|/, 'the failed attempt used up number 1');
        if ($fault =~ /AllocStmt/) {
            my @calls = calls($r->{log});
            my ($stmt) = grep { $calls[$_] eq 'SQLAllocStmt' } 0 .. $#calls;
            # Diagnostics are read until none is left, then the handles go.
            my @rest = grep { $_ ne 'SQLError' } @calls[$stmt + 1 .. $#calls];
            is($calls[$stmt + 1], 'SQLError', 'the diagnostic is read first');
            is_deeply([@rest[0 .. 2]], [qw(SQLDisconnect SQLFreeConnect SQLFreeEnv)],
                'the connected handle is disconnected, then freed, then its environment');
        }
    };
}

# Information and refused options: the connect succeeds and keeps the message.
my @infoCases = (
    ['SQLDriverConnect@1=1', '01000|0|connected with a note'],
    ['SQLSetConnectOption@1=-1', 'S1092|0|login time-out not supported'],
    ['SQLSetStmtOption@1=-1', 'S1092|0|query time-out not supported'],
);
for my $case (@infoCases) {
    my ($fault, $diag) = @$case;
    my $text = (split /\|/, $diag)[2];
    subtest "connect with $fault" => sub {
        my ($out) = child(fault => $fault, diag => $diag, code => $connect);
        is($out->[0], "1|0|$text", 'succeeds and returns the message');
        is($out->[1], "0|$text", 'kept on the connection with error number 0');
    };
}

subtest 'a driver that rejects the query time-out still runs every statement' => sub {
    my ($out) = child(fault => 'SQLSetStmtOption@2=-1', diag => 'S1092|0|no query time-out',
        code => <<'CHILD');
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
show(Tavrel::ODBCExecute($db, 'SELECT 1 AS one'));
show(Tavrel::ODBCGetError($db));
show(Tavrel::ODBCFetch($db));
Tavrel::ODBCDisconnect();
CHILD
    is_deeply($out, ['0|one', '0|no query time-out', '0|1'], 'the statement ran; the message stays');
};

my $twoStatements = <<'CHILD';
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
show(Tavrel::ODBCExecute($db, 'SELECT 1 AS one'));
show(Tavrel::ODBCExecute($db, 'SELECT 2 AS two'));
show(Tavrel::ODBCFetch($db));
Tavrel::ODBCDisconnect();
CHILD

subtest 'freeing the old statement fails' => sub {
    my ($out, $r) = child(fault => 'SQLFreeStmt@1=-1', diag => 'S1010|66|cannot free', code => $twoStatements);
    is_deeply($out, ['66|cannot free', '0|two', '0|2'], 'the statement is refused, the next renewal retries');
    my @frees = map { /in=(\S+)/ } grep { /^SQLFreeStmt/ } @{ $r->{log} };
    is($frees[1], $frees[0], 'the kept handle was freed on the retry');
};

subtest 'dropping the old statement answers with information' => sub {
    my ($out, $r) = child(fault => 'SQLFreeStmt@1=1', diag => '01000|0|dropped with a note', code => $twoStatements);
    is_deeply($out, ['1|dropped with a note', '0|two', '0|2'],
        'a failure for that statement; the next one allocates afresh');
    # One drop for each of the two statements: the released one is not tried again.
    is(scalar(grep { /^SQLFreeStmt/ } @{ $r->{log} }), 2, 'the released handle is never freed again');
};

subtest 'every close type leaves one statement at a time' => sub {
    my ($out, $r) = child(code => <<'CHILD');
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
for my $type (0, 1, 2, 3) {
    Tavrel::ODBCSetStmtCloseType($db, $type);
    for (1 .. 5) { Tavrel::ODBCExecute($db, 'SELECT 1'); Tavrel::ODBCFetch($db); }
}
Tavrel::ODBCDisconnect();
CHILD
    my ($live, $most) = (0, 0);
    for (@{ $r->{log} }) {
        $live++ if /^SQLAllocStmt rc=0/;
        $live-- if /^SQLFreeStmt rc=0 .*opt=1\b/;
        $most = $live if $live > $most;
    }
    is($most, 1, 'never more than one statement allocated');
    is($live, 0, 'none left after disconnecting');
    my %closes = map { $_ => 1 } map { /opt=(\d+)/ } grep { /^SQLFreeStmt/ } @{ $r->{log} };
    is_deeply([sort keys %closes], [0, 1, 2, 3], 'each close type was passed to the driver');
};

subtest 'disconnecting releases in order' => sub {
    my ($out, $r) = child(code => <<'CHILD');
my ($db) = Tavrel::ODBCConnect(TavrelTest::DSN);
Tavrel::ODBCSetStmtCloseType($db, 0);
Tavrel::ODBCDisconnect($db);
CHILD
    my @calls = calls($r->{log});
    is_deeply([@calls[-4 .. -1]], [qw(SQLFreeStmt SQLDisconnect SQLFreeConnect SQLFreeEnv)], 'the order');
    like((grep { /^SQLFreeStmt/ } @{ $r->{log} })[-1], qr/opt=1\b/,
        'the statement is dropped whatever the close type');
};

done_testing;
