# The shared behaviour on a mariadb server of the test's own, through its
# ODBC driver.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(write_odbc_config);
use TavrelServer qw(start_backend);
use TavrelBehaviour qw(run_behaviour);

my $be;
BEGIN {
    $be = start_backend('mariadb');
    unless ($be) {
        plan skip_all => $TavrelServer::why;
    }
    # The driver and a data source must be configured before the driver
    # manager is first used.
    write_odbc_config(drivers => { $be->{driver_name} => $be->{odbcinst} },
        sources => { TavrelServerDSN => $be->{dsn_attrs} });
}
use Tavrel;

run_behaviour(name => 'mariadb', connstr => $be->{connstr}, dsn => 'TavrelServerDSN');
$be->{stop}->();
done_testing;
