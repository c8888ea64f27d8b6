# How Tavrel::DB reads rows (bound columns, blocks, values read again) on a
# postgres back end of the test's own: every shape on every fetch path against
# a row-by-row read.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelBehaviour qw(configure_server);
use TavrelRowsets qw(run_rowsets);

my $be;
BEGIN { $be = configure_server('postgres') or plan skip_all => $TavrelServer::why }
use Tavrel::DB;

run_rowsets(name => 'postgres', connstr => $be->{connstr});
$be->{stop}->();
done_testing;
