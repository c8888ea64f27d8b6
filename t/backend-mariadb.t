# The shared behaviour on a mariadb server of the test's own, through its
# ODBC driver.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelBehaviour qw(run_behaviour configure_server);

my $be;
BEGIN { $be = configure_server('mariadb') or plan skip_all => $TavrelServer::why }
use Tavrel;

run_behaviour(name => 'mariadb', connstr => $be->{connstr}, dsn => 'TavrelServerDSN');
$be->{stop}->();
done_testing;
