# A result read row by row holds memory bounded by a block of rows where the
# driver can: on PostgreSQL unless the connection string chooses otherwise
# (psqlODBC reads through a cursor, UseDeclareFetch=1), on SQLite when it
# chooses so (the driver steps, StepAPI=1); MariaDB's driver holds every
# result whole. Several results stay open on one connection, and where the
# driver would end a result early (a failed statement under psqlODBC's
# cursor, autocommit turned off while SQLite's driver steps) the read dies
# instead of ending. Where the driver steps, the time-out holds over the
# fetches, and a result finished, let go of or read to its end leaves no
# lock behind.
use strict;
use warnings;
use Test::More;
use POSIX ();
use Time::HiRes qw(time);
use lib 't/lib';
use TavrelTest;

my @backends;
BEGIN {
    TavrelTest::skip_file('peak memory is read from /proc/self/status') unless -r '/proc/self/status';
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
    # Each back end also as a data source, which names its driver.
    TavrelTest::write_odbc_config(
        drivers => { map { ($_->{driver_name} => $_->{odbcinst}) } @backends },
        sources => { map { ("tav_bounded_$_->{name}" => $_->{dsn_attrs}) } @backends });
}
use Tavrel::DB;

# valgrind and the address sanitizer, preloaded into every process they
# run, keep the heap themselves (freed blocks are held back in quarantine):
# a process's peak then says nothing of what the module held.
my $CHECKED_HEAP = ($ENV{LD_PRELOAD} // q()) =~ /vgpreload|libasan/;

use constant ROWS => 100_000;

# Rows of about 250 bytes, made by the server.
my %FILL = (
    sqlite => 'INSERT INTO tav_big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c'
        . ' WHERE x < %d) SELECT x, printf(\'%%0120d\', x), printf(\'%%0120d\', -x) FROM c',
    postgres => 'INSERT INTO tav_big SELECT x, lpad(x::text, 120, \'0\'), lpad((-x)::text, 120, \'0\')'
        . ' FROM generate_series(1, %d) x',
    mariadb => 'INSERT INTO tav_big SELECT seq, lpad(seq, 120, \'0\'), lpad(-seq, 120, \'0\')'
        . ' FROM seq_1_to_%d',
);

sub peak_kb {
    open my $status, '<', '/proc/self/status' or die "/proc/self/status: $!";
    while (<$status>) { return $1 if /^VmHWM:\s+(\d+)/ }
    die "no VmHWM in /proc/self/status\n";
}

# In a child of its own (a fresh peak): connects, reads every row of the
# big table through the array loop; returns the rows read and how far the
# peak rose over what the connection had reached before the query.
# Reads a query's rows through the array loop: the error it died with
# (undef when it read to its end), the seconds it took, the rows read.
sub timed_read {
    my ($db, $sql) = @_;
    my $t0 = time;
    my $rows = 0;
    my $ok = eval {
        my $res = $db->query($sql);
        $rows++ while $res->array;
        1;
    };
    return ($ok ? undef : $@, time - $t0, $rows);
}

sub read_all_in_child {
    my ($connstr) = @_;
    pipe my $from, my $to or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        close $from;
        my $line = eval {
            my $db = Tavrel::DB->connect($connstr);
            $db->query('SELECT id, a, b FROM tav_big WHERE id < 0')->arrays;
            my $before = peak_kb();
            my $res = $db->query('SELECT id, a, b FROM tav_big');
            my $rows = 0;
            while (my $row = $res->array) { $rows++ }
            "$rows " . (peak_kb() - $before);
        } // "error $@";
        print {$to} $line;
        close $to;
        POSIX::_exit(0);
    }
    close $to;
    my $line = do { local $/; <$from> };
    waitpid $pid, 0;
    return split ' ', $line, 2;
}

# How a mid-read event on the connection leaves an open result: every row,
# or a death with 24000 where the driver would have ended it early.
my @EVENTS = (
    ['a failed statement', sub { my ($db) = @_; eval { $db->do('DROP TABLE tav_no_such_table') } },
     { postgres => '24000' }],
    ['begin and commit', sub { my ($db) = @_; $db->begin; $db->commit }, { sqlite => '24000' }],
    ['begin and rollback', sub { my ($db) = @_; $db->begin; $db->rollback },
     { sqlite => '24000', postgres => 'HY010' }],
    ['a commit with autocommit off',
     sub { my ($db) = @_; $db->commit; $db->autocommit(1) }, {}, 'off'],
    ['another result read to its end',
     sub { my ($db) = @_; my $r = $db->query('SELECT id FROM tav_big WHERE id <= 5000'); 1 while $r->array },
     {}],
    ['a write', sub { my ($db) = @_; $db->do('UPDATE tav_side SET x = x + 1') }, {}],
);

for my $be (@backends) {
    my $name = $be->{name};
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do('CREATE TABLE tav_big (id INTEGER, a VARCHAR(200), b VARCHAR(200))');
        $db->do(sprintf $FILL{$name}, ROWS);
        $db->do('CREATE TABLE tav_side (x INTEGER)');
        $db->do('INSERT INTO tav_side VALUES (1)');

        # The bound: a block of rows is well under a megabyte; the whole
        # result takes 25 MB and more on every driver.
        my $bound_kb = 12 * 1024;
        # What each connection string gives: [what, connection string,
        # bounded].
        my %cases = (
            sqlite => [
                ['as connected', $be->{connstr}, 0],
                ['the script chose steps', "$be->{connstr}StepAPI=1;", 1],
            ],
            postgres => [
                ['as connected', $be->{connstr}, 1],
                ['through a data source', "DSN=tav_bounded_$name;", 1],
                ['the script chose the whole result', "$be->{connstr}UseDeclareFetch=0;", 0],
            ],
            mariadb => [['as connected', $be->{connstr}, 0]],
        );
        my @cases = @{ $cases{$name} };
        for my $case (@cases) {
            my ($what, $connstr, $bounded) = @$case;
            my ($rows, $grew) = read_all_in_child($connstr);
            note("$name, $what: the peak rose by $grew KB");
            is($rows, ROWS, "$what: every row is read");
            SKIP: {
                skip 'memory figures mean nothing under a heap checker', 1 if $CHECKED_HEAP;
                if ($bounded) {
                    cmp_ok($grew, '<', $bound_kb, "$what: the peak rose by less than $bound_kb KB");
                } else {
                    cmp_ok($grew, '>', $bound_kb,
                        "$what: the whole result is held (the table is big enough)");
                }
            }
        }

        # The rest on the connection that reads a block at a time, where
        # there is one.
        $db = Tavrel::DB->connect($be->{connstr} . ($name eq 'sqlite' ? 'StepAPI=1;' : ''));
        my $first = $db->query('SELECT id FROM tav_big ORDER BY id');
        my $second = $db->query('SELECT id FROM tav_big ORDER BY id DESC');
        my ($a, $b) = (0, 0);
        for (1 .. 3000) { $a++ if $first->array; $b++ if $second->array }
        my $third = $db->query('SELECT COUNT(*) FROM tav_big');
        is($third->array->[0], ROWS, 'a third result while two are open');
        $a++ while $first->array;
        $b++ while $second->array;
        is_deeply([$a, $b], [ROWS, ROWS], 'two results open at once on one connection, read in turns, are read whole');
        undef $_ for $first, $second, $third;    # closed before their table is dropped

        for my $event (@EVENTS) {
            my ($what, $run, $dies, $off) = @$event;
            $db->autocommit(0) if $off;
            my $res = $db->query('SELECT id FROM tav_big WHERE id <= 20000');
            my $read = 0;
            $read++ while $read < 10 && $res->array;
            $run->($db);
            my $ok = eval { $read++ while $res->array; 1 };
            if (my $state = $dies->{$name}) {
                ok(!$ok && ref $@ && $@->state eq $state, "$what while a result is read: the read dies with $state")
                    or diag("read $read rows: " . ($@ // 'no error'));
            } else {
                ok($ok, "$what while a result is read: it reads on") or diag("$@");
                is($read, 20000, "$what while a result is read: every row");
            }
        }
        if ($name eq 'postgres') {
            # A later block waits on the server: its fetch is bounded by the
            # time-out as the execute is (the driver's own time-out answers
            # 57014 there, the module's HYT00).
            my $timed = Tavrel::DB->connect($be->{connstr}, query_timeout => 1);
            my ($error, $took, $rows) = timed_read($timed,
                'SELECT pg_sleep(CASE WHEN x = 5000 THEN 60 ELSE 0 END), x FROM generate_series(1, 10000) x');
            ok(ref $error && $error->state =~ /^(?:57014|HYT00)$/,
                'a fetch waiting on the server past the time-out dies with a time-out')
                or diag($error // 'no error');
            cmp_ok($took, '<', 20, 'long before the server would answer');
            is($rows, 4096, 'after the rows of the blocks before');

            # A server that never answers (stopped): the fetch is given up
            # after the time-out and its grace, as an execute is.
            $timed = Tavrel::DB->connect($be->{connstr}, query_timeout => 1);
            my $res = $timed->query('SELECT id FROM tav_big');
            $res->array;
            TavrelServer::signal_server($be, 'STOP');
            my $t0 = time;
            my $ok = eval { 1 while $res->array; 1 };
            $took = time - $t0;
            $error = $@;
            TavrelServer::signal_server($be, 'CONT');
            ok(!$ok && ref $error && $error->state eq 'HYT00',
                'a fetch from a stopped server dies with HYT00') or diag($error // 'no error');
            cmp_ok($took, '<', 15, 'within the time-out and its grace (with room for a slow machine)');
            my $after = eval { $timed->query('SELECT 1')->array; 1 } ? 'ran' : ref $@ ? $@->state : $@;
            is($after, '08S01', 'and the connection is given up');
        }
        if ($name eq 'sqlite') {
            # SQLite's driver leaves a stepped statement where it stopped when
            # its cursor is closed: its lock would stay until the statement
            # is freed, and executing it again would go on from that row. A
            # result the script finished, let go of or read to its end ends
            # it at once. The other connection waits 0.5 s for a lock.
            my $other = Tavrel::DB->connect("$be->{connstr}StepAPI=1;Timeout=500;");
            my $writes = sub { eval { $other->do('UPDATE tav_side SET x = x + 1'); 1 } ? 'ran' : $@ };
            my $drops = sub {
                eval { $db->do('CREATE TABLE IF NOT EXISTS tav_scratch (y INTEGER)'); $db->do('DROP TABLE tav_scratch'); 1 }
                    ? 'ran' : $@;
            };
            my $sql = 'SELECT id FROM tav_big WHERE id <= 20000';
            my $prepared = $db->prepare($sql);
            my $cached = 'SELECT id FROM tav_big WHERE id <= ?';
            my @left = (
                ['finished', sub { my $r = $db->query($sql); $r->array; $r->finish; $r }],
                ['let go of', sub { my $r = $db->query($sql); $r->array; undef }],
                ['read to its end', sub { my $r = $db->query($sql); 1 while $r->array; $r }],
                ['of a prepared statement, finished',
                 sub { my $r = $prepared->execute; $r->array; $r->finish; $r }],
                ['of a prepared statement, let go of', sub { my $r = $prepared->execute; $r->array; undef }],
                ['of a cached statement, finished',
                 sub { my $r = $db->query($cached, 20000); $r->array; $r->finish; $r }],
                ['of do', sub { $db->do($sql); undef }],
            );
            for my $case (@left) {
                my ($what, $leave) = @$case;
                my $keep = $leave->();
                is($writes->(), 'ran', "a result $what: another connection writes");
                is($drops->(), 'ran', "a result $what: a table is dropped on its connection");
            }
            my $res = $prepared->execute;
            $res->array for 1 .. 10;
            like($writes->(), qr/database is locked/,
                "an open result: another connection's write waits, then fails (the driver's lock)");
            like($drops->(), qr/table is locked/, 'an open result: a DROP on its connection fails');
            $res->finish;
            is($prepared->execute->array->[0], 1, 'executed again after a part was read: from its first row');

            # The query's work is in the fetches: the time-out holds there
            # (the driver does not take one), and the connection runs on.
            my $timed = Tavrel::DB->connect("$be->{connstr}StepAPI=1;", query_timeout => 1);
            my ($error, $took, $rows) = timed_read($timed,
                'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x <= 100 OR x < 0');
            ok(ref $error && $error->state eq 'HYT00', 'a fetch that runs past the time-out dies with HYT00')
                or diag($error // 'no error');
            cmp_ok($took, '<', 15, 'soon after the time-out (with room for a slow machine)');
            is($rows, 100, 'after the rows before it');
            is(eval { $timed->query('SELECT COUNT(*) FROM tav_side')->array->[0] } // "$@", 1,
                'the connection runs its next statement');
        }
        $db->do("DROP TABLE $_") for qw(tav_big tav_side);
        $db->disconnect;
    };
}

done_testing;
