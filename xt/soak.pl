#!/usr/bin/perl
# Long-run check for leaks: many connect/execute/fetch/disconnect cycles,
# then many executes with fetches on one connection under each statement
# close type. Prints the resident memory after a warm-up and at the end, and
# (run under the fault interposer, which only counts here) the ODBC handles
# allocated and released. Not part of `make test`: run it by hand after
# `make`, from the top of the tree:
#
#   perl xt/soak.pl                 # 100,000 cycles, 1,000,000 executes per type
#   perl xt/soak.pl --scale 0.01    # a quick run
#
# Options: --scale F (all counts times F), --cycles N, --executes N,
# --warmup N (cycles; the executes warm up at ten times that),
# --growth KB (the memory target, default 2048), --no-interposer.
# Exits 0 when memory grew less than the target and every handle allocated
# was released; 1 otherwise.
use strict;
use warnings;
use FindBin ();
use File::Spec ();
use File::Temp ();
use Getopt::Long qw(GetOptions);
use Time::HiRes qw(time);

my $top;
BEGIN { $top = File::Spec->catdir($FindBin::Bin, File::Spec->updir) }
use lib map { File::Spec->catdir($top, @$_) } ['t', 'lib'], ['blib', 'lib'], ['blib', 'arch'];

my %opt = (scale => 1, warmup => 1000, growth => 2048);
my @argv = @ARGV;
GetOptions(\%opt, 'scale=f', 'cycles=i', 'executes=i', 'warmup=i', 'growth=i', 'no-interposer')
    or die "usage: $0 [--scale F] [--cycles N] [--executes N] [--warmup N] [--growth KB] [--no-interposer]\n";
my $cycles   = $opt{cycles}   // int(100_000 * $opt{scale});
my $executes = $opt{executes} // int(1_000_000 * $opt{scale});
$| = 1;

# ------------------------------------------------------------------ outer
# Re-run this script with the interposer preloaded: its handle counters are
# written when the process ends, so they are read here, after the child.
if (!$ENV{TAVREL_SOAK_CHILD} && !$opt{'no-interposer'}) {
    my $library;
    chdir $top or die "$top: $!\n";    # the helper finds t/lib from the top
    if (eval { require TavrelFault; 1 }) {
        $library = eval { TavrelFault::interposer_path() };
        warn "soak: no interposer ($@); handles are not counted\n" unless $library;
    } else {
        warn "soak: t/lib/TavrelFault.pm missing; handles are not counted\n";
    }
    if ($library) {
        my $dir = File::Temp::tempdir('tavrel-soak-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        my $counts = File::Spec->catfile($dir, 'counts');
        # Sanitizer runtimes, when preloaded, must stay first.
        local $ENV{LD_PRELOAD} = join ' ', grep { length } $ENV{LD_PRELOAD} // '', $library;
        local $ENV{TAVREL_FAULT_COUNTS} = $counts;
        local $ENV{TAVREL_SOAK_CHILD} = 1;
        delete local $ENV{TAVREL_FAULT};
        delete local $ENV{TAVREL_FAULT_LOG};
        system { $^X } $^X, File::Spec->catfile($FindBin::Bin, 'soak.pl'), @argv;
        my $child = $?;
        die "soak: the run died with signal " . ($child & 127) . "\n" if $child & 127;
        my %n;
        if (open my $fh, '<', $counts) {
            while (<$fh>) { $n{$1} = $2 if /^(\w+) (\d+)$/ }
        }
        die "soak: the interposer wrote no counts to $counts\n" unless %n;
        my $balanced = 1;
        print "handles (allocated / released):\n";
        for my $kind (['environment', 'env_alloc', 'env_free'], ['connection', 'dbc_alloc', 'dbc_free'],
                      ['statement', 'stmt_alloc', 'stmt_drop']) {
            my ($name, $alloc, $free) = @$kind;
            my $left = $n{$alloc} - $n{$free};
            my $note = $left == 0 ? 'balanced' : "$left not released";
            # The module's own environment (connection 0's) lives as long as
            # the process: it is never released, by design or not, and says
            # nothing about the cycles.
            $note .= " (the module's own environment, held to the end)" if $name eq 'environment' && $left == 1;
            printf "  %-12s %9d / %9d  %s\n", $name, $n{$alloc}, $n{$free}, $note;
            $balanced = 0 if $left != 0 && !($name eq 'environment' && $left == 1);
        }
        printf "  ODBC calls   %9d, failed frees %d\n", $n{calls} // 0, $n{free_failed} // 0;
        $balanced = 0 if $n{free_failed};
        print $balanced ? "handles: every handle of the cycles was released\n"
                        : "handles: FAIL, handles left allocated\n";
        exit(($child >> 8) || !$balanced ? 1 : 0);
    }
}

# ------------------------------------------------------------------ child
require TavrelTest;
TavrelTest->import(qw(sqlite_connstr));
require Tavrel;

sub rss_kb {
    open my $fh, '<', '/proc/self/status' or return -1;
    while (<$fh>) { return $1 if /^VmRSS:\s+(\d+)\s+kB/ }
    return -1;
}

my $connstr = TavrelTest::sqlite_connstr();
{
    my ($id, $err, $text) = Tavrel::ODBCConnect($connstr);
    die "soak: connect: $err $text\n" unless $id;
    for my $sql ('CREATE TABLE soak (k INTEGER PRIMARY KEY, v TEXT)',
                 "INSERT INTO soak VALUES (1, 'one')", "INSERT INTO soak VALUES (2, '" . ('two' x 100) . "')") {
        my ($e, $t) = Tavrel::ODBCExecute($id, $sql);
        die "soak: $sql: $t\n" if $e;
    }
    Tavrel::ODBCDisconnect($id);
}
my $query = 'SELECT k, v FROM soak ORDER BY k';

# Reads the result to its end; dies on a wrong row count.
sub fetch_rows {
    my ($id) = @_;
    my $rows = 0;
    while (1) {
        my ($err) = Tavrel::ODBCFetch($id);
        last if $err;
        $rows++;
    }
    die "soak: fetched $rows rows, not 2\n" unless $rows == 2;
}

sub connect_cycles {
    my ($n) = @_;
    for (1 .. $n) {
        my ($id, $err, $text) = Tavrel::ODBCConnect($connstr);
        die "soak: connect: $err $text\n" unless $id;
        my ($e, @r) = Tavrel::ODBCExecute($id, $query);
        die "soak: execute: @r\n" if $e;
        fetch_rows($id);
        Tavrel::ODBCDisconnect($id);
    }
}

my %close_type = (SQL_DROP => 1, SQL_CLOSE => 0, SQL_UNBIND => 2);

sub execute_run {
    my ($type, $n) = @_;
    my ($id, $err, $text) = Tavrel::ODBCConnect($connstr);
    die "soak: connect: $err $text\n" unless $id;
    my ($e, $name) = Tavrel::ODBCSetStmtCloseType($id, $close_type{$type});
    die "soak: close type $type: $name\n" if $e || $name ne $type;
    for (1 .. $n) {
        my ($xe, @r) = Tavrel::ODBCExecute($id, $query);
        die "soak: execute: @r\n" if $xe;
        fetch_rows($id);
    }
    Tavrel::ODBCDisconnect($id);
}

# The warm-up brings every allocator pool the loop uses to its size.
connect_cycles($opt{warmup});
execute_run($_, $opt{warmup} * 10) for sort keys %close_type;
my $start = rss_kb();
printf "soak: %d connect cycles, %d executes per close type; VmRSS after warm-up %d kB\n",
    $cycles, $executes, $start;

my $t0 = time;
connect_cycles($cycles);
printf "  connect/execute/fetch/disconnect x %d: %.1f s, VmRSS %d kB\n", $cycles, time - $t0, rss_kb();
for my $type (qw(SQL_DROP SQL_CLOSE SQL_UNBIND)) {
    $t0 = time;
    execute_run($type, $executes);
    printf "  %-10s execute+fetch x %d: %.1f s, VmRSS %d kB\n", $type, $executes, time - $t0, rss_kb();
}
my @open = Tavrel::ODBCGetConnections();
die "soak: connections left open: @open\n" if @open;

my $end = rss_kb();
my $growth = $end - $start;
printf "soak: VmRSS start %d kB, end %d kB, growth %d kB (target < %d kB): %s\n",
    $start, $end, $growth, $opt{growth}, $growth < $opt{growth} ? 'ok' : 'FAIL';
exit($growth < $opt{growth} ? 0 : 1);
