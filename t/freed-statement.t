# Renewing a connection's statement before the next one runs. Two ways it
# can go wrong below the module: the drop of the old statement answers with
# information (the handle is gone all the same, so its diagnostic must not
# be read through it), or the drop fails (then nothing may run on the old
# statement).
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault qw(:DEFAULT parse_log);

sub head { my @l = split /\n/, $_[0]; join "\n", @l[0 .. ($#l < 24 ? $#l : 24)] }

# Not under the sanitizer run: memcheck cannot start with its runtime preloaded.
my $valgrind = ($ENV{LD_PRELOAD} // '') !~ /libasan/
    && grep { -x "$_/valgrind" } split /:/, $ENV{PATH} // '';

# The first SQLFreeStmt of the child is the drop in the first statement's
# renewal (the connect made the statement it replaces). It really frees the handle and answers "success with info"; the
# SQLError after it goes to the real driver manager.
subtest 'a drop answered with information' => sub {
    my @wrap = $valgrind
        ? ('valgrind', '-q', '--error-exitcode=97', '--suppressions=maint/valgrind.supp')
        : ();
    my ($r, $lines) = labelled_run(
        fault => 'SQLFreeStmt@1=1:pass', wrap => \@wrap, timeout => 180, code => <<'PERL');
my ($db) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
show(renewed => Tavrel::ODBCExecute($db, 'SELECT 2 AS two'));
show(next => Tavrel::ODBCExecute($db, 'SELECT 3 AS three'));
show(fetch => Tavrel::ODBCFetch($db));
Tavrel::ODBCDisconnect();
PERL
    SKIP: {
        skip 'valgrind is not installed: the freed handle\'s read is checked through the log only', 1
            unless $valgrind;
        ok($r->{status} != 97 && $r->{err} !~ /Invalid read/,
            'memcheck finds no read of freed memory') or diag head($r->{err});
    }
    is($r->{status}, 0, 'the child exits cleanly') or diag head($r->{err});
    ok($lines->{renewed} && $lines->{renewed}[0] != 0,
        'the statement whose renewal answered with information reports an error')
        or diag explain $lines->{renewed};
    is_deeply($lines->{next}, [0, 'three'], 'the next statement on the connection runs');
    is_deeply($lines->{fetch}, [0, 3], 'and its row is fetched');

    my (@calls, $freed, @reads);
    for my $line (@{ $r->{log} }) {
        my $call = parse_log($line) or next;
        if ($call->{fn} eq 'SQLFreeStmt' && $call->{forced}) { $freed = $call->{in}; next }
        last if $freed && $call->{fn} eq 'SQLAllocStmt';    # the address may come back
        push @reads, $line if $freed && $call->{fn} eq 'SQLError' && $call->{in} eq $freed;
    }
    ok($freed, 'the drop was answered with information');
    is_deeply(\@reads, [], 'no SQLError was given the freed statement');
    # The module's own environment (connection 0's) lives until the process ends.
    is_deeply([grep { !/^env / } handle_balance($r->{log})], [], 'every handle released once');
};

# The renewal's drop (or, under close type SQL_CLOSE, the close or the drop
# after it) fails with a scripted diagnostic: the table list must end there.
subtest 'a table list after a failed renewal' => sub {
    my @cases = (
        ['drop fails', 1, 'SQLFreeStmt@1=-1'],
        ['close fails', 0, 'SQLFreeStmt@1=-1'],
        ['drop after the close fails', 0, 'SQLFreeStmt@2=-1'],
    );
    for my $case (@cases) {
        my ($what, $type, $fault) = @$case;
        my ($r, $lines) = labelled_run(
            fault => $fault, diag => 'HY000|4711|Renewal refused', args => [$type], code => <<'PERL');
my ($db) = Tavrel::ODBCConnect(TavrelTest::sqlite_connstr());
Tavrel::ODBCSetStmtCloseType($db, $ARGV[0]);
show(list => Tavrel::ODBCTableList($db, '', '', '', ''));
show(error => Tavrel::ODBCGetError($db));
show(again => Tavrel::ODBCTableList($db, '', '', '', ''));
Tavrel::ODBCDisconnect();
PERL
        is($r->{status}, 0, "$what: the child exits cleanly") or diag $r->{err};
        is_deeply($lines->{list}, [4711, 'Renewal refused'], "$what: the table list gives that error");
        is_deeply($lines->{error}, [4711, 'Renewal refused'], "$what: kept on the connection");
        # From the failed renewal to the next statement made (by the second
        # table list): whatever ran there ran on the old statement.
        my @after = calls($r->{log});
        shift @after while @after && $after[0] ne 'SQLFreeStmt';
        my @first_list;
        push @first_list, shift @after while @after && $after[0] ne 'SQLAllocStmt';
        is_deeply([grep { $_ eq 'SQLTables' } @first_list], [],
            "$what: no SQLTables call after the failed renewal") or diag join ' ', @first_list;
        is($lines->{again} && $lines->{again}[0], 0, "$what: the next table list runs");
        is_deeply([grep { !/^env / } handle_balance($r->{log})], [],
            "$what: every handle released once");
    }
};

done_testing;
