#!/usr/bin/perl
# The Perl side of the fetch benchmark: ODBCExecute, then ODBCFetch until the
# end of data, as a script would write it.
#
#   perl bench/fetch.pl CONNSTR SQL MAXBUF [--checksum]
#
# The ODBC configuration comes from the environment (ODBCSYSINI, ODBCINI),
# set by bench/run. Prints one line of key=value pairs: seconds of the
# execute-plus-fetch loop, execute (ODBCExecute alone), rows, the peak resident set (VmHWM) at the end,
# and with --checksum the CRC32 over all values, computed the same way as
# bench/floor.cpp does (columns joined by \x1f, rows ended by \x1e).
use strict;
use warnings;
use FindBin ();
use blib "$FindBin::Bin/..";
use Tavrel;
use Time::HiRes ();

my $checksum = grep { $_ eq '--checksum' } @ARGV;
my @args = grep { $_ ne '--checksum' } @ARGV;
die "usage: fetch.pl CONNSTR SQL MAXBUF [--checksum]\n" unless @args == 3;
my ($connstr, $sql, $maxbuf) = @args;

my ($db, $cerr, $ctext) = Tavrel::ODBCConnect($connstr);
die "fetch.pl: connect failed: $cerr $ctext\n" unless $db;
Tavrel::ODBCSetMaxBufSize($db, $maxbuf);

my $end = 'No data records remain.';
my ($rows, $crc, $bytes) = (0, 0, 0);
my ($seconds, $executed);

# Two copies of the loop on purpose: the timed one must carry no checksum
# work, not even a test per row.
if ($checksum) {
    require Compress::Zlib;
    my $t0 = Time::HiRes::time();
    my ($err, @names) = Tavrel::ODBCExecute($db, $sql);
    $executed = Time::HiRes::time() - $t0;
    die "fetch.pl: execute failed: $err $names[0]\n" if $err;
    while (1) {
        my ($ferr, @values) = Tavrel::ODBCFetch($db);
        if ($ferr) {
            last if $values[0] eq $end;
            die "fetch.pl: fetch failed: $ferr $values[0]\n";
        }
        $rows++;
        $bytes += length $_ for @values;
        $crc = Compress::Zlib::crc32(join("\x1f", @values) . "\x1e", $crc);
    }
    $seconds = Time::HiRes::time() - $t0;
} else {
    my $t0 = Time::HiRes::time();
    my ($err, @names) = Tavrel::ODBCExecute($db, $sql);
    $executed = Time::HiRes::time() - $t0;
    die "fetch.pl: execute failed: $err $names[0]\n" if $err;
    while (1) {
        my ($ferr, @values) = Tavrel::ODBCFetch($db);
        if ($ferr) {
            last if $values[0] eq $end;
            die "fetch.pl: fetch failed: $ferr $values[0]\n";
        }
        $rows++;
    }
    $seconds = Time::HiRes::time() - $t0;
}
Tavrel::ODBCDisconnect($db);

my $peak = -1;
if (open my $status, '<', '/proc/self/status') {
    while (<$status>) { $peak = $1, last if /^VmHWM:\s*(\d+)/ }
}
my $line = sprintf 'seconds=%.6f execute=%.6f rows=%d peak_kb=%d', $seconds, $executed, $rows,
    $peak;
$line .= sprintf ' crc=%08x bytes=%d', $crc, $bytes if $checksum;
print "$line\n";
