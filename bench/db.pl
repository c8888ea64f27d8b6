#!/usr/bin/perl
# The object interface's side of the fetch benchmark: Tavrel::DB->query, then
# every row in one shape, as a script would write it.
#
#   perl bench/db.pl SHAPE CONNSTR SQL [--checksum] [--fetch PATH]
#
# SHAPE: array (a $res->array loop), hash (a $res->hash loop), arrays (one
# $res->arrays), hashes (one $res->hashes), bind ($res->bind, then a $res->fetch loop). The ODBC
# configuration comes from the environment (ODBCSYSINI, ODBCINI), set by
# bench/run. Prints one line of key=value pairs: seconds (query plus the
# loop), execute (the query alone), rows, peak_kb (VmHWM at the end), with
# --checksum the CRC32 over all values as bench/floor.cpp computes it
# (columns joined by \x1f, rows ended by \x1e, NULL as ""), and last
# strategy="..." (how the result was read).
use strict;
use warnings;
use FindBin ();
use blib "$FindBin::Bin/..";
use Tavrel::DB;
use Time::HiRes ();

my @args;
my %opt = (fetch => 'auto');
while (@ARGV) {
    my $arg = shift @ARGV;
    if ($arg eq '--checksum') { $opt{checksum} = 1 }
    elsif ($arg eq '--fetch') { $opt{fetch} = shift @ARGV }
    else { push @args, $arg }
}
die "usage: db.pl array|hash|arrays|hashes|bind CONNSTR SQL [--checksum] [--fetch PATH]\n"
    unless @args == 3 && $args[0] =~ /^(?:array|hash|arrays|hashes|bind)$/;
my ($shape, $connstr, $sql) = @args;

# Timed with typed values (the default); checked as texts, which must be
# the driver's bytes as the C program reads them (a REAL's "3.0" would be
# the number 3 typed; t/db-typed.t checks the numbers).
my $db = Tavrel::DB->connect($connstr, fetch => $opt{fetch}, typed => $opt{checksum} ? 0 : 1);
my ($rows, $crc, $bytes) = (0, 0, 0);
my ($t0, $t1, $t2, $res);

# One copy of each loop without any checksum work, not even a test per row.
if ($opt{checksum}) {
    require Compress::Zlib;
    my $sum = sub {
        my @v = map { $_ // '' } @_;
        utf8::encode($_) for @v;
        $bytes += length $_ for @v;
        $crc = Compress::Zlib::crc32(join("\x1f", @v) . "\x1e", $crc);
        $rows++;
    };
    $res = $db->query($sql);
    my @names = $res->columns;
    if ($shape eq 'array') {
        while (my $row = $res->array) { $sum->(@$row) }
    } elsif ($shape eq 'hash') {
        while (my $row = $res->hash) { $sum->(@$row{@names}) }
    } elsif ($shape eq 'arrays') {
        $sum->(@$_) for @{ $res->arrays };
    } elsif ($shape eq 'hashes') {
        $sum->(@$_{@names}) for @{ $res->hashes };
    } else {
        my @values = (undef) x @names;
        $res->bind(map { \$_ } @values);
        while ($res->fetch) { $sum->(@values) }
    }
} elsif ($shape eq 'array') {
    $t0 = Time::HiRes::time();
    $res = $db->query($sql);
    $t1 = Time::HiRes::time();
    while (my $row = $res->array) { $rows++ }
    $t2 = Time::HiRes::time();
} elsif ($shape eq 'hash') {
    $t0 = Time::HiRes::time();
    $res = $db->query($sql);
    $t1 = Time::HiRes::time();
    while (my $row = $res->hash) { $rows++ }
    $t2 = Time::HiRes::time();
} elsif ($shape eq 'arrays') {
    $t0 = Time::HiRes::time();
    $res = $db->query($sql);
    $t1 = Time::HiRes::time();
    my $all = $res->arrays;
    $t2 = Time::HiRes::time();
    $rows = @$all;
} elsif ($shape eq 'hashes') {
    $t0 = Time::HiRes::time();
    $res = $db->query($sql);
    $t1 = Time::HiRes::time();
    my $all = $res->hashes;
    $t2 = Time::HiRes::time();
    $rows = @$all;
} else {
    $t0 = Time::HiRes::time();
    $res = $db->query($sql);
    $t1 = Time::HiRes::time();
    my @values = (undef) x scalar(my @names = $res->columns);
    $res->bind(map { \$_ } @values);
    while ($res->fetch) { $rows++ }
    $t2 = Time::HiRes::time();
}
my $strategy = $res->strategy;
undef $res;
$db->disconnect;

my $peak = -1;
if (open my $status, '<', '/proc/self/status') {
    while (<$status>) { $peak = $1, last if /^VmHWM:\s*(\d+)/ }
}
my $line = $opt{checksum} ? sprintf('seconds=0 rows=%d peak_kb=%d crc=%08x bytes=%d', $rows,
        $peak, $crc, $bytes)
    : sprintf('seconds=%.6f execute=%.6f rows=%d peak_kb=%d', $t2 - $t0, $t1 - $t0, $rows, $peak);
print qq{$line strategy="$strategy"\n};
