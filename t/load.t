# The module loads and registers its subroutines without any driver or
# data source being involved.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest '-empty';
use Config;
use B ();

use_ok('Tavrel');

my @subs = qw(constant ODBCConnect ODBCExecute ODBCFetch ODBCDisconnect ODBCGetError
    ODBCTableList ODBCGetMaxBufSize ODBCSetMaxBufSize ODBCGetConnections ODBCGetStmtCloseType
    ODBCSetStmtCloseType ODBCGetDSN ODBCDataSources ODBCDrivers ODBCRowCount ODBCCleanError
    Info ODBCColAttributes);
ok(defined &{"Tavrel::$_"}, "Tavrel::$_ is registered") for @subs;
# Nothing else of the package is compiled code (but the loader's own entry
# to the bootstrap).
my @xsubs = sort grep {
    no strict 'refs';
    $_ ne 'bootstrap' && defined &{"Tavrel::$_"} && B::svref_2object(\&{"Tavrel::$_"})->XSUB
} keys %Tavrel::;
is_deeply(\@xsubs, [sort @subs], 'the loaded module defines those subroutines and no other');

is_deeply([Tavrel::ODBCGetError(0)], [0, ''], 'a fresh module carries no error');

SKIP: {
    my ($so) = grep { -f } map { "$_/auto/Tavrel/Tavrel.$Config{dlext}" } @INC;
    skip 'nm is not installed', 1 unless $so && `sh -c 'command -v nm'`;
    my @exported = map { (split ' ')[-1] } grep { /\s[TDBRVW]\s/ } `nm -D --defined-only $so`;
    is_deeply(\@exported, ['boot_Tavrel'], 'boot_Tavrel is the only exported symbol');
}

# Loading a second time (as a second interpreter does) keeps module state.
Tavrel::ODBCGetDSN(4711);
{
    no warnings 'redefine';
    XSLoader::load('Tavrel', $Tavrel::VERSION);
}
is_deeply([Tavrel::ODBCGetError(0)], [911, 'No such ODBC connection.'],
    'a second bootstrap keeps the module-level error');

done_testing;
