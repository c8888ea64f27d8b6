# The shared behaviour on a postgres server of the test's own, through its
# ODBC driver.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelBehaviour qw(run_behaviour configure_server);

my $be;
BEGIN { $be = configure_server('postgres') or plan skip_all => $TavrelServer::why }
use Tavrel;

run_behaviour(name => 'postgres', connstr => $be->{connstr}, dsn => 'TavrelServerDSN');
$be->{stop}->();
done_testing;
