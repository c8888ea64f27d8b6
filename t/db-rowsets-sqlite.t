# How Tavrel::DB reads rows (bound columns, blocks, values read again) on a
# sqlite back end of the test's own: every shape on every fetch path against
# a row-by-row read.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
BEGIN {
    TavrelTest::skip_file('under iODBC no row is fetched again by position (it refuses SQLFetchScroll'
        . ' after SQLFetch with HY010), so SQLite\'s blocks cannot read a cut row again; the'
        . ' strategies and forced blocks here depend on it') if TavrelTest::driver_manager() eq 'iodbc';
}
use TavrelBehaviour qw(configure_server);
use TavrelRowsets qw(run_rowsets);

my $be;
BEGIN { $be = configure_server('sqlite') or plan skip_all => $TavrelServer::why }
use Tavrel::DB;

run_rowsets(name => 'sqlite', connstr => $be->{connstr});
$be->{stop}->();
done_testing;
