package TavrelFault;

# Runs a short Perl child with the ODBC fault interposer (t/lib/odbcfault.so)
# preloaded, and reads back what it logged. The failures are injected at the
# ODBC call boundary below the module; everything above it is real.
#
#   my $r = fault_run(code => 'print join "|", Tavrel::ODBCGetError(0);',
#                     fault => 'SQLAllocEnv@1=-1');
#   # $r->{out}, $r->{err}, $r->{status}, $r->{log} (one string per call)
#   my @problems = handle_balance($r->{log});   # () when balanced
#   my @names = calls($r->{log});               # ('SQLAllocEnv', ...)

use strict;
use warnings;
use Exporter ();
our @ISA = ('Exporter');
use File::Path ();
use File::Spec ();
use File::Temp ();
use POSIX ();
use TavrelServer qw(slurp);

our @EXPORT = qw(fault_run labelled_run handle_balance calls build_shim col_attributes_shim
    preload_with);
our @EXPORT_OK = qw(interposer_path parse_log parse_counts);

# Every child runs with the SQLite data source of TavrelTest, and the
# interposer forwards each call to unixODBC's libodbc.so.2: a file that
# uses this is skipped without the SQLite driver, and in a build against
# iODBC (whose handles unixODBC's functions cannot take).
sub import {
    require TavrelTest;
    if (!TavrelServer::driver_path('sqlite')) {
        TavrelServer::available('sqlite');    # dies when SQLite is required
        TavrelTest::skip_file($TavrelServer::why);
    }
    TavrelTest::skip_file('the fault interposer forwards to unixODBC (libodbc.so.2);'
        . ' this build of Tavrel uses iODBC') if TavrelTest::driver_manager() eq 'iodbc';
    __PACKAGE__->export_to_level(1, @_);
}

my $SOURCE = File::Spec->rel2abs('t/lib/odbcfault.c');
my $LIBRARY = File::Spec->rel2abs('t/lib/odbcfault.so');

# The one place that builds the library: make test (its interposer target
# calls this), or the first test that needs it (prove without make test, or
# after editing the source).
sub interposer_path {
    my $stale = !-e $LIBRARY || (-e $SOURCE && -M $SOURCE < -M $LIBRARY);
    if ($stale) {
        die "TavrelFault: $SOURCE is missing\n" unless -e $SOURCE;
        # Built aside and renamed, so parallel tests never load a half-written file.
        my $tmp = "$LIBRARY.$$.tmp";
        my @cmd = ('cc', '-shared', '-fPIC', '-O2', '-Wall', '-Wextra', '-o', $tmp, $SOURCE, '-ldl');
        my $built = do { local $ENV{LD_PRELOAD}; system(@cmd) == 0 };  # no preloads for the compiler
        $built or do { unlink $tmp; die "TavrelFault: '@cmd' failed\n" };
        rename $tmp, $LIBRARY or die "TavrelFault: rename $tmp: $!\n";
    }
    return $LIBRARY;
}

# %args:
#   code      Perl source of the child (required); it runs after
#             "use strict; use warnings; use lib 't/lib'; use blib;
#             use TavrelTest; use Tavrel;"
#   fault     TAVREL_FAULT rules, e.g. 'SQLExecDirect@1=-1,*@7=-2'
#   diag      TAVREL_FAULT_DIAG, 'STATE|NATIVE|TEXT'
#   diag2     TAVREL_FAULT_DIAG2, a second record after that one
#   diag_records  TAVREL_FAULT_DIAG_RECORDS: SQLGetDiagRec repeats that
#             second record up to this record number
#   env       { NAME => value } for the child; undef removes a variable
#   test_args [ ... ] import list for TavrelTest (e.g. ['-empty'])
#   args      [ ... ] the child's @ARGV
#   counts    true: also collect TAVREL_FAULT_COUNTS into {counts}
#   wrap      [ command, args... ] the child perl runs under (e.g. valgrind)
#   timeout   seconds before the child is killed (default 60)
#   max_output bytes of stdout plus stderr before it is killed (default 16 MiB)
# Returns { out, err, status, signal, timed_out, overflow, log => [lines],
# counts => { name => n } }. status is the exit code, or 128 + the signal
# number when the child was killed, so that a crash never reads as 0.
sub fault_run {
    my (%args) = @_;
    defined $args{code} or die "fault_run: no code\n";
    my $preload = interposer_path();
    my $dir = File::Temp::tempdir('tavrel-fault-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    my %file = map { $_ => File::Spec->catfile($dir, $_) } qw(child.pl out err log counts);

    my $test_args = join ', ', map { my $s = $_; $s =~ s/([\\'])/\\$1/g; "'$s'" }
        @{ $args{test_args} || [] };
    my $prelude = "use strict; use warnings; use lib 't/lib'; use blib; "
        . ($test_args eq '' ? 'use TavrelTest;' : "use TavrelTest ($test_args);")
        . " use Tavrel;\n";
    open my $fh, '>', $file{'child.pl'} or die "fault_run: $file{'child.pl'}: $!\n";
    print {$fh} $prelude, "#line 1 fault-child\n", $args{code}, "\n";
    close $fh or die "fault_run: $file{'child.pl'}: $!\n";

    my %env = %ENV;
    for my $name (qw(TAVREL_FAULT TAVREL_FAULT_DIAG TAVREL_FAULT_DIAG2 TAVREL_FAULT_LOG
                     TAVREL_FAULT_COUNTS TAVREL_FAULT_DIAG_RECORDS)) {
        delete $env{$name};
    }
    $env{TAVREL_FAULT} = $args{fault} if defined $args{fault};
    $env{TAVREL_FAULT_DIAG} = $args{diag} if defined $args{diag};
    $env{TAVREL_FAULT_DIAG2} = $args{diag2} if defined $args{diag2};
    $env{TAVREL_FAULT_DIAG_RECORDS} = $args{diag_records} if defined $args{diag_records};
    $env{TAVREL_FAULT_COUNTS} = $file{counts} if $args{counts};
    # The child's own temporary files (its ODBC configuration) go in here, so
    # that a child that crashes or is killed leaves nothing behind.
    $env{TMPDIR} = $dir;
    while (my ($name, $value) = each %{ $args{env} || {} }) {
        if (defined $value) { $env{$name} = $value } else { delete $env{$name} }
    }
    $env{TAVREL_FAULT_LOG} = $file{log};
    # Other preloads (sanitizer runtimes must come first) stay in front.
    my @preload = grep { length } split /[:\s]+/, defined $env{LD_PRELOAD} ? $env{LD_PRELOAD} : '';
    push @preload, $preload unless grep { $_ eq $preload } @preload;
    $env{LD_PRELOAD} = join ':', @preload;

    my $pid = fork;
    die "fault_run: fork: $!\n" unless defined $pid;
    if ($pid == 0) {
        %ENV = %env;
        open STDIN, '<', File::Spec->devnull or POSIX::_exit(126);
        open STDOUT, '>', $file{out} or POSIX::_exit(126);
        open STDERR, '>', $file{err} or POSIX::_exit(126);
        my @cmd = (@{ $args{wrap} || [] }, $^X, $file{'child.pl'}, @{ $args{args} || [] });
        { no warnings 'exec'; exec { $cmd[0] } @cmd; }
        print STDERR "fault_run: exec $cmd[0]: $!\n";
        POSIX::_exit(127);
    }

    # A child stuck in a loop must neither hang the test nor fill the disk.
    my $timeout = defined $args{timeout} ? $args{timeout} : 60;
    my $max_output = defined $args{max_output} ? $args{max_output} : 16 << 20;
    my $deadline = time + $timeout;
    my ($timed_out, $overflow) = (0, 0);
    while (1) {
        my $done = waitpid $pid, POSIX::WNOHANG();
        last if $done == $pid || $done < 0;
        $timed_out = time > $deadline;
        $overflow = ((-s $file{out}) || 0) + ((-s $file{err}) || 0) > $max_output;
        if ($timed_out || $overflow) {
            kill 'KILL', $pid;
            waitpid $pid, 0;
            last;
        }
        select undef, undef, undef, 0.01;
    }
    my $wait = $?;
    my $signal = $wait & 127;

    my %result = (
        out       => slurp($file{out}),
        err       => slurp($file{err}),
        status    => $signal ? 128 + $signal : $wait >> 8,
        signal    => $signal,
        timed_out => $timed_out ? 1 : 0,
        overflow  => $overflow ? 1 : 0,
        log       => [ split /\n/, slurp($file{log}) ],
    );
    $result{counts} = parse_counts(slurp($file{counts})) if $args{counts};
    # Removed now rather than at exit: a soak test runs thousands of children.
    File::Path::remove_tree($dir);
    return \%result;
}

# Compiles a test's own small shim library from C source into a temporary
# directory; undef when there is no C compiler. The compiler runs without
# the test's preloads.
sub build_shim {
    my ($name, $source) = @_;
    my $dir = File::Temp::tempdir("tavrel-$name-XXXXXX", TMPDIR => 1, CLEANUP => 1);
    my $src = File::Spec->catfile($dir, "$name.c");
    my $lib = File::Spec->catfile($dir, "$name.so");
    open my $fh, '>', $src or die "$src: $!\n";
    print {$fh} $source;
    close $fh or die "$src: $!\n";
    local $ENV{LD_PRELOAD};
    return system("cc -shared -fPIC -o '$lib' '$src' -ldl >/dev/null 2>&1") == 0 ? $lib : undef;
}

# A shim whose SQLColAttributes forwards to the driver manager and then
# runs the C statements `change` on what came back (rc, type, text, num are
# in scope); `before` is more C source placed ahead of it (helpers, other
# shimmed functions). Undef when there is no C compiler.
sub col_attributes_shim {
    my ($name, %c) = @_;
    my $before = $c{before} // '';
    return build_shim($name, <<"C");
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sql.h>
#include <sqlext.h>

$before
SQLRETURN SQL_API SQLColAttributes(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT type, SQLPOINTER text,
                                   SQLSMALLINT max, SQLSMALLINT *len, SQLLEN *num)
{
    SQLRETURN (*next)(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *,
                      SQLLEN *) = dlsym(RTLD_NEXT, "SQLColAttributes");
    SQLRETURN rc = next(h, col, type, text, max, len, num);
    $c{change}
    return rc;
}
C
}

# An LD_PRELOAD value that adds a library behind the preloads already in
# force (a sanitizer run's runtimes must stay first).
sub preload_with {
    my ($lib) = @_;
    return join ':', grep({ length } split /[:\s]+/, $ENV{LD_PRELOAD} // ''), $lib;
}

# fault_run for a child that reports with show(label => values...): returns
# the run and { label => [values] } (the last report of each label).
sub labelled_run {
    my (%args) = @_;
    my $show = 'sub show { my $label = shift; print join("\x1F", $label, @_), "\n" }' . "\n";
    my $r = fault_run(%args, code => $show . $args{code});
    my %lines;
    for (split /\n/, $r->{out}) {
        next unless length;    # a blank line (a child's own output) is no report
        my ($label, @values) = split /\x1F/, $_, -1;
        $lines{$label} = \@values;
    }
    return ($r, \%lines);
}

# "name n" lines of TAVREL_FAULT_COUNTS into a hash.
sub parse_counts {
    my ($text) = @_;
    my %counts;
    for (split /\n/, $text) {
        $counts{$1} = $2 if /^(\w+) (\d+)$/;
    }
    return \%counts;
}

# One log line into { fn, rc, in, out, opt, forced, scripted }; handles are
# kept as the hex text the interposer wrote ('0x0' for none).
sub parse_log {
    my ($line) = @_;
    return undef unless defined $line && $line =~ /^(\w+) rc=(-?\d+)((?: \S+)*)$/;
    my %call = (fn => $1, rc => $2 + 0);
    for my $field (split ' ', $3) {
        if ($field =~ /^(in|out|opt)=(\S+)$/) { $call{$1} = $1 eq 'opt' ? $2 + 0 : lc $2 }
        else { $call{$field} = 1 }
    }
    return \%call;
}

my %ALLOC = (SQLAllocEnv => 'env', SQLAllocConnect => 'dbc', SQLAllocStmt => 'stmt');
my %FREE = (SQLFreeEnv => 'env', SQLFreeConnect => 'dbc', SQLFreeStmt => 'stmt');
my $SQL_DROP = 1;
# SQLAllocHandle and SQLFreeHandle log the handle type as opt; a handle
# counts the same whichever style made or released it.
my %HANDLE_TYPE = (1 => 'env', 2 => 'dbc', 3 => 'stmt', 4 => 'desc');

sub _kind {
    my ($call, $odbc2, $odbc3) = @_;
    return $odbc2->{ $call->{fn} } if $odbc2->{ $call->{fn} };
    return undef unless $call->{fn} eq $odbc3 && defined $call->{opt};
    return $HANDLE_TYPE{ $call->{opt} } // "type$call->{opt}";
}

sub _ok { $_[0] == 0 || $_[0] == 1 }

# Every handle allocated must be released exactly once: returns one text per
# problem, () when balanced. A free the driver manager refused (or that a
# rule forced to fail) leaves the handle alive; any attempt to free a handle
# that is not alive is a problem whatever it returned.
sub handle_balance {
    my ($log) = @_;
    my (%live, %gone, @problems);
    my $n = 0;
    for my $line (@$log) {
        $n++;
        my $call = parse_log($line) or next;
        if (my $kind = _kind($call, \%ALLOC, 'SQLAllocHandle')) {
            next unless _ok($call->{rc}) && defined $call->{out} && $call->{out} ne '0x0';
            my $key = "$kind $call->{out}";
            push @problems, "$key allocated again at line $n ($line) while still alive"
                if $live{$key};
            $live{$key} = [$n, $line];
            delete $gone{$key};
        }
        elsif ($kind = _kind($call, \%FREE, 'SQLFreeHandle')) {
            next if $call->{fn} eq 'SQLFreeStmt'
                && (!defined $call->{opt} || $call->{opt} != $SQL_DROP);
            my $key = "$kind " . (defined $call->{in} ? $call->{in} : '0x0');
            if (!$live{$key}) {
                push @problems, $gone{$key}
                    ? "$key freed twice: line $gone{$key}[0] and line $n ($line)"
                    : "$key freed but never allocated: line $n ($line)";
                next;
            }
            next unless _ok($call->{rc});
            $gone{$key} = [$n, $line];
            delete $live{$key};
        }
    }
    push @problems, map { "$_ allocated but not freed: line $live{$_}[0] ($live{$_}[1])" }
        sort { $live{$a}[0] <=> $live{$b}[0] } keys %live;
    return @problems;
}

# The functions called, in order.
sub calls {
    my ($log) = @_;
    return map { /^(\w+) rc=/ ? $1 : () } @$log;
}

1;
