#!/usr/bin/perl
# The Tavrel::DB forms of the write benchmark (see bench/write.cpp for the
# C forms): inserting ROWS rows (integer, 20-character text, double) into
# table w in one transaction.
#
#   write.pl execute|many|list CONNSTR ROWS
#
# execute: $st->execute per row; many: one $st->execute_many over a code
# reference that makes each row as it is asked for (streamed: no row list);
# list: one $st->execute_many over an array of the rows, made before the
# clock starts (what the module costs without the script's making of rows).
# Empties the table first (not timed; $WRITE_EMPTY, else DELETE FROM w); prints seconds, rows and peak_kb.
use strict;
use warnings;
use Time::HiRes ();
use Tavrel::DB;

my ($mode, $connstr, $rows) = @ARGV;
die "usage: write.pl execute|many|list CONNSTR ROWS\n" unless $mode && $connstr && $rows;
my $db = Tavrel::DB->connect($connstr);
$db->do($ENV{WRITE_EMPTY} // 'DELETE FROM w');

my @list = $mode eq 'list' ? map { [$_, sprintf('row%017d', $_), $_ * 0.25 + 0.1] } 1 .. $rows : ();
my $start = Time::HiRes::time();
my $st = $db->prepare('INSERT INTO w VALUES (?, ?, ?)');
if ($mode eq 'execute') {
    $db->begin;
    for my $i (1 .. $rows) {
        $st->execute($i, sprintf('row%017d', $i), $i * 0.25 + 0.1);
    }
    $db->commit;
} elsif ($mode eq 'many') {
    my $i = 0;
    my $done = $st->execute_many(sub {
        return undef if $i >= $rows;
        ++$i;
        return [$i, sprintf('row%017d', $i), $i * 0.25 + 0.1];
    });
    die "execute_many touched $done rows, not $rows\n" unless $done == $rows;
} elsif ($mode eq 'list') {
    my $done = $st->execute_many(\@list);
    die "execute_many touched $done rows, not $rows\n" unless $done == $rows;
} else {
    die "unknown mode $mode\n";
}
my $seconds = Time::HiRes::time() - $start;
my $peak = -1;
if (open my $fh, '<', '/proc/self/status') {
    while (<$fh>) { $peak = $1 if /^VmHWM:\s*(\d+)/ }
}
printf "seconds=%.6f rows=%d peak_kb=%d\n", $seconds, $rows, $peak;
