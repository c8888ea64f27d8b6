# The object interface's shared behaviour on a SQLite database file of the
# test's own.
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
BEGIN { $be = configure_server('sqlite') or plan skip_all => $TavrelServer::why }
use Tavrel;
use Tavrel::DB;

# A short busy time-out: a second connection waiting on a lock fails soon
# rather than hanging the test.
run_db_behaviour(name => 'sqlite', connstr => "$be->{connstr}Timeout=5000;", dsn => 'TavrelServerDSN');
$be->{stop}->();
done_testing;
