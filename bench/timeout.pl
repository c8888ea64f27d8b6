#!/usr/bin/perl
# What a query time-out costs a statement that ends in time: 2,000 (or
# --count) executions of a trivial prepared statement on SQLite, without a
# time-out and with one, the best of --rounds rounds of each, alternated.
#
#   perl bench/timeout.pl [--count 2000] [--rounds 15]
#
# Prints one line per case (seconds for the whole count, microseconds per
# execution) and the ratio. Uses a private ODBC configuration (t/lib).
use strict;
use warnings;
use FindBin ();
use lib "$FindBin::Bin/../t/lib";
use blib "$FindBin::Bin/..";
use TavrelTest;
use Tavrel::DB;
use Time::HiRes ();

my %opt = (count => 2000, rounds => 15);
while (@ARGV) {
    my $arg = shift @ARGV;
    if ($arg =~ /^--(count|rounds)$/) { $opt{$1} = shift @ARGV }
    else { die "usage: timeout.pl [--count N] [--rounds N]\n" }
}

my $db = Tavrel::DB->connect(TavrelTest::sqlite_connstr());
my %best;
for my $round (1 .. $opt{rounds}) {
    for my $case ('no time-out', 'timeout(30)') {
        my $st = $db->prepare('SELECT ?');
        $st->timeout($case eq 'no time-out' ? 0 : 30);
        my $t0 = Time::HiRes::time();
        $st->execute($_) for 1 .. $opt{count};
        my $took = Time::HiRes::time() - $t0;
        $best{$case} = $took if !defined $best{$case} || $took < $best{$case};
    }
}
for my $case ('no time-out', 'timeout(30)') {
    printf "%-12s %d executes: %.4f s (%.2f us each)\n", $case, $opt{count}, $best{$case},
        1e6 * $best{$case} / $opt{count};
}
printf "ratio: %.3f\n", $best{'timeout(30)'} / $best{'no time-out'};
