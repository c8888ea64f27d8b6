# The layers under the Perl glue (src/odbc and src/db) build and link on
# their own: a small C++ program of just those sources drives a cursor of
# the object interface over SQLite, with nothing of Perl in it.
use strict;
use warnings;
use Config;
use File::Spec;
use File::Temp ();
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelBehaviour qw(configure_server);

my ($cxx) = grep { my $c = $_; grep { -x "$_/$c" } File::Spec->path } 'c++', 'g++', 'clang++';
plan skip_all => 'no C++ compiler on PATH' unless $cxx;
my $be = configure_server('sqlite') or plan skip_all => $TavrelServer::why;

my @sources = (sort(glob('src/odbc/*.cpp'), glob('src/db/*.cpp')), 't/lib/plain-cursor.cpp');
my $dir = File::Temp::tempdir('tavrel-plain-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $bin = "$dir/plain-cursor";
# The sources that include perl.h would not build here: none may.
is_deeply([grep { `grep -l 'perl.h' $_` } @sources], [], 'no source of the two layers includes perl.h');

my ($out, $status);
{
    # A sanitizer run's preloads are for the module's own processes.
    local $ENV{LD_PRELOAD};
    # With the driver manager the module was built for: its headers, its
    # define and its libraries, as the Makefile has them (Perl's own
    # folder left out).
    my %make = (INC => '-Isrc', DEFINE => '', EXTRALIBS => '-lodbc');
    if (open my $mk, '<', 'Makefile') {
        while (<$mk>) { $make{$1} = $2 if /^(INC|DEFINE|EXTRALIBS) = (.*)$/ }
    }
    (my $inc = $make{INC}) =~ s/-isystem \$\(PERL_INC\)//;
    my $log = `$cxx -std=c++17 -O1 -Wall -Wextra $inc $make{DEFINE} -o $bin @sources $make{EXTRALIBS} -pthread 2>&1`;
    ok($? == 0 && -x $bin, 'they build and link into a program with no Perl') or diag $log;
    $out = `"$bin" "$be->{connstr}" 2>&1`;
    $status = $?;
}
is($status, 0, 'the program ran to its end') or diag $out;
is($out, <<'OUT', 'its cursor read every row, the NULLs and the long value whole');
columns: 3
id: 1 bytes, 1
name: 3 bytes, one
note: NULL
id: 1 bytes, 2
name: 3 bytes, two
note: 100000 bytes, xxxxxxxx
id: 1 bytes, 3
name: NULL
note: NULL
end
OUT

$be->{stop}->();
done_testing;
