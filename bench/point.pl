#!/usr/bin/perl
# The Perl side of the point-query benchmark: the same query of one row by
# its key through Tavrel::DB, prepared once and executed per call, or as
# $db->query per call (its statement cache prepares the text once).
#
#   point.pl prepared|query CONNSTR SQL CALLS KEYS autocommit|transaction
#
# Prints one line like bench/build/point (cpu: this process's own CPU time).
use strict;
use warnings;
use Time::HiRes ();
use Tavrel::DB;

my ($how, $connstr, $sql, $calls, $keys, $mode) = @ARGV;
die "usage: point.pl prepared|query CONNSTR SQL CALLS KEYS autocommit|transaction\n"
    unless defined $mode && $how =~ /^(prepared|query)$/;
my $db = Tavrel::DB->connect($connstr);
my $st = $db->prepare($sql);
my $checksum = 0;
my $cpu = Time::HiRes::clock_gettime(Time::HiRes::CLOCK_PROCESS_CPUTIME_ID());
my $start = Time::HiRes::time();
$db->begin if $mode eq 'transaction';
if ($how eq 'prepared') {
    for my $i (0 .. $calls - 1) {
        my $row = $st->execute($i % $keys + 1)->array or die "no row\n";
        $checksum += length($row->[0]) + length($row->[1]) + length($row->[2]);
    }
} else {
    for my $i (0 .. $calls - 1) {
        my $row = $db->query($sql, $i % $keys + 1)->array or die "no row\n";
        $checksum += length($row->[0]) + length($row->[1]) + length($row->[2]);
    }
}
$db->commit if $mode eq 'transaction';
my $seconds = Time::HiRes::time() - $start;
$cpu = Time::HiRes::clock_gettime(Time::HiRes::CLOCK_PROCESS_CPUTIME_ID()) - $cpu;
printf "seconds=%.6f calls=%d us_per_call=%.3f cpu_us_per_call=%.3f checksum=%d\n", $seconds,
    $calls, $seconds * 1e6 / $calls, $cpu * 1e6 / $calls, $checksum;
