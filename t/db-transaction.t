# Transactions of Tavrel::DB on each back end: the guard of transaction
# rolls back when it goes away uncommitted (the end of its block, a die
# through it, the end of the program) and never in a forked child, where
# the parent's transaction must stay untouched; begin does not nest (state
# 25001); commit and rollback with no transaction open send nothing,
# return false and leave a warning.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(error_of);

my @backends;
BEGIN {
    @backends = TavrelTest::start_backends(qw(sqlite postgres mariadb));
}
use Tavrel::DB;

# Runs Perl code in a new perl over the built module; its exit status.
sub run_perl {
    my ($code, @args) = @_;
    system($^X, (map { "-I$_" } grep { !ref } @INC), '-MTavrel::DB', '-e', $code, @args);
    return $?;
}

for my $be (@backends) {
    my $name = $be->{name};
    subtest $name => sub {
        my $db = Tavrel::DB->connect($be->{connstr});
        $db->do('DROP TABLE IF EXISTS tav_guard');
        $db->do('CREATE TABLE tav_guard (id INTEGER)');
        my $count = sub {
            my ($on) = @_;
            return ($on // $db)->query('SELECT count(*) FROM tav_guard')->array->[0];
        };
        my $empty = sub { $db->do('DELETE FROM tav_guard') };

        # How a guard's scope ends, and what is left in the table.
        my @ends = (
            ['commit', sub { $_[0]->commit }, 1],
            ['rollback', sub { $_[0]->rollback }, 0],
            ['the end of its block', sub { }, 0],
            ['a die through its block', sub { die "out\n" }, 0],
        );
        for my $end (@ends) {
            my ($what, $code, $rows) = @$end;
            $empty->();
            my $ok = eval {
                my $tx = $db->transaction;
                isa_ok($tx, 'Tavrel::DB::Transaction', $what);
                is($db->autocommit, 0, "$what: autocommit is off inside");
                $db->do('INSERT INTO tav_guard VALUES (?)', 1);
                is($count->(), 1, "$what: the row is seen inside");
                $code->($tx);
                1;
            };
            is($ok ? '' : $@, $what =~ /die/ ? "out\n" : '', "$what: the die comes through as it was");
            is($count->(), $rows, "$what: $rows row(s) left");
            is($db->autocommit, 1, "$what: autocommit is on again");
        }

        # Transactions do not nest.
        $empty->();
        {
            my $tx = $db->transaction;
            $db->do('INSERT INTO tav_guard VALUES (?)', 2);
            my $e = error_of { $db->begin };
            is($e && $e->state, '25001', 'begin inside a transaction dies with 25001');
            like("$e", qr/already open/, 'saying one is open');
            $e = error_of { $db->transaction };
            is($e && $e->state, '25001', 'so does a second guard');
            is($tx->commit, 1, 'the transaction goes on and commits');
            $e = error_of { $tx->commit };
            is($e && $e->state, 'HY010', 'a second commit through the guard dies with HY010');
            $e = error_of { $tx->rollback };
            is($e && $e->state, 'HY010', 'and so does a rollback after it');
        }
        is($count->(), 1, 'the committed row stays');
        is($db->begin, 1, 'begin returns true');
        is(error_of { $db->begin }->state, '25001', 'a second begin dies with 25001');
        is($db->rollback, 1, 'rollback of a begun transaction returns true');
        $db->autocommit(0);
        is(error_of { $db->begin }->state, '25001', 'begin with autocommit off dies with 25001');
        is($db->commit, 1, 'commit with autocommit off returns true');
        $db->autocommit(1);

        # None open: nothing is sent, false and a warning.
        for my $call (qw(commit rollback)) {
            my $got = $db->$call;
            ok(defined $got && !$got, "$call with no transaction open returns false");
            my @w = $db->warnings;
            is(scalar @w, 1, "$call: one warning");
            is($w[0] && $w[0]->state, '01000', "$call: state 01000");
            like($w[0] // '', qr/no transaction is open/, "$call: saying none is open");
        }
        $db->do('SELECT 1');
        is(scalar(() = $db->warnings), 0, 'the next call clears the warning');

        # A guard whose transaction was ended on the connection leaves the
        # next transaction alone.
        $empty->();
        my $old = $db->transaction;
        $db->commit;
        $db->begin;
        $db->do('INSERT INTO tav_guard VALUES (?)', 3);
        undef $old;
        is($count->(), 1, 'a guard of an ended transaction does not roll back the next one');
        $db->commit;
        is($count->(), 1, 'which commits');
        my $stale = $db->transaction;
        $db->rollback;
        my $e = error_of { $stale->commit };
        is($e && $e->state, 'HY010', 'commit through a guard whose transaction ended dies');

        # A forked child ends without touching the parent's transaction:
        # once at its normal exit (global destruction) and once letting go
        # of the guard itself.
        $empty->();
        my $other = $name eq 'sqlite' ? undef : Tavrel::DB->connect($be->{connstr});
        {
            my $tx = $db->transaction;
            $db->do('INSERT INTO tav_guard VALUES (?)', 4);
            for my $how ('exit', 'undef') {
                my $pid = fork // die "fork: $!";
                if ($pid == 0) {
                    undef $tx if $how eq 'undef';
                    exit 0;
                }
                waitpid $pid, 0;
                is($?, 0, "child ($how) ended");
            }
            is($count->(), 1, 'after the children the row is still there for the parent');
            is($count->($other), 0, 'not yet committed for another connection') if $other;
            is($tx->commit, 1, "the parent's transaction commits");
        }
        is($count->($other // $db), 1, 'the row committed by the parent is seen');

        # The end of a program with a guard open: rolled back.
        $empty->();
        my $status = run_perl(<<'CODE', $be->{connstr});
our $db = Tavrel::DB->connect($ARGV[0]);
our $tx = $db->transaction;
$db->do('INSERT INTO tav_guard VALUES (5)');
exit 0;
CODE
        is($status, 0, 'a program ends with its guard open');
        is($count->(), 0, 'its row was rolled back');
        $db->disconnect;
    };
}

done_testing;
