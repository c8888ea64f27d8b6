# The shared behaviour on the embedded SQLite3 back end.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(DSN sqlite_connstr);
use TavrelBehaviour qw(run_behaviour);
use Tavrel;

run_behaviour(name => 'sqlite', connstr => sqlite_connstr(), dsn => DSN);
done_testing;
