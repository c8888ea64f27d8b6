# The object interface's shared behaviour on a mariadb server of the test's
# own, through its ODBC driver.
use strict;
use warnings;
use Config;
BEGIN { if ($Config{useithreads}) { require threads; threads->import } }
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelBehaviour qw(configure_server);
use TavrelDBBehaviour qw(run_db_behaviour);

my $be;
BEGIN { $be = configure_server('mariadb') or plan skip_all => $TavrelServer::why }
use Tavrel;
use Tavrel::DB;

run_db_behaviour(name => 'mariadb', connstr => $be->{connstr}, server => $be, dsn => 'TavrelServerDSN');
$be->{stop}->();
done_testing;
