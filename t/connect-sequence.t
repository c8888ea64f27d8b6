# The one connect sequence as each interface runs it: the flat interface in
# an ODBC 2 environment (its calls, and allocation answered with information
# counted as failed), the object interface in an ODBC 3 one (its login
# time-out only when asked for, and a refused one ignored).
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault;

my $flat = <<'CHILD';
my @r = Tavrel::ODBCConnect(TavrelTest::DSN);
print join("|", $r[0], $r[1]), "\n";
Tavrel::ODBCDisconnect();
CHILD

sub db_child {
    my ($options) = @_;
    return <<"CHILD";
use Tavrel::DB;
my \$db = eval { Tavrel::DB->connect(TavrelTest::DSN, $options) };
print \$db ? "connected" : join("|", 'failed', \$\@->state, \$\@->call), "\\n";
\$db->disconnect if \$db;
CHILD
}

# The allocations and settings of a connect, up to SQLDriverConnect, without
# connection 0's environment.
sub connect_calls {
    my ($log) = @_;
    my @names = grep { /^SQL(?:Alloc|Set|DriverConnect)/ } calls($log);
    shift @names if @names && $names[0] eq 'SQLAllocEnv';    # connection 0's, at load
    my @seen;
    for (@names) {
        push @seen, $_;
        last if $_ eq 'SQLDriverConnect';
    }
    return join ' ', @seen;
}

# name, child, fault, diagnostic, expected output, expected calls
my @cases = (
    ['flat', $flat, undef, undef, '1|0',
        'SQLAllocEnv SQLAllocConnect SQLSetConnectOption SQLDriverConnect'],
    ['flat: connection allocated with information', $flat, 'SQLAllocConnect@1=1',
        'S1000|3|noted', '0|3', 'SQLAllocEnv SQLAllocConnect'],
    ['db', db_child(''), undef, undef, 'connected',
        'SQLAllocHandle SQLSetEnvAttr SQLAllocHandle SQLSetConnectAttr SQLDriverConnect'],
    ['db: no login time-out', db_child('login_timeout => 0'), undef, undef, 'connected',
        'SQLAllocHandle SQLSetEnvAttr SQLAllocHandle SQLDriverConnect'],
    ['db: connection allocated with information', db_child(''), 'SQLAllocHandle@2=1',
        '01000|3|noted', 'connected',
        'SQLAllocHandle SQLSetEnvAttr SQLAllocHandle SQLSetConnectAttr SQLDriverConnect'],
    ['db: login time-out refused', db_child(''), 'SQLSetConnectAttr@1=-1',
        'HYC00|0|no login time-out', 'connected',
        'SQLAllocHandle SQLSetEnvAttr SQLAllocHandle SQLSetConnectAttr SQLDriverConnect'],
    ['db: ODBC version refused', db_child(''), 'SQLSetEnvAttr@1=-1',
        'HY092|0|no such version', 'failed|HY092|SQLSetEnvAttr', 'SQLAllocHandle SQLSetEnvAttr'],
);
for my $case (@cases) {
    my ($name, $code, $fault, $diag, $want, $calls) = @$case;
    subtest $name => sub {
        my $r = fault_run(code => $code, ($fault ? (fault => $fault) : ()),
            ($diag ? (diag => $diag) : ()));
        is($r->{status}, 0, 'the child ran to its end') or diag $r->{err};
        is($r->{out}, "$want\n", 'its outcome');
        is(connect_calls($r->{log}), $calls, 'its calls') or diag explain $r->{log};
        my ($boot) = grep { /^SQLAllocEnv/ } @{ $r->{log} };
        my @problems = grep { !($boot && /^env \S+ allocated but not freed: line \d+ \(\Q$boot\E\)/) }
            handle_balance($r->{log});
        ok(!@problems, 'every handle released exactly once') or diag join "\n", @problems;
    };
}

done_testing();
