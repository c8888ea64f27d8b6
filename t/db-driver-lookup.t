# Which driver library a connection string names (for the options the
# object interface adds per driver) is looked up in the driver manager's
# lists once per name and process: later connects through the same driver
# or data source walk no list, until a file the lists come from changes
# (odbcinst.ini or odbc.ini written again), or a new name is asked. Counted
# at the ODBC call boundary: the lists' walks are SQLDrivers and
# SQLDataSources calls before each SQLDriverConnect.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault;

my $child = <<'CHILD';
use Tavrel::DB;
my $db = TavrelTest::sqlite_db();
my %cs = (driver => "Driver=SQLite3;Database=$db;", source => 'DSN=' . TavrelTest::DSN,
    other => "Driver=TavrelOther;Database=$db;");
for my $step (@ARGV) {
    if ($step eq 'rewrite') {
        # The same drivers and data sources, and one more driver.
        TavrelTest::write_odbc_config(drivers => {
            TavrelOther => 'Driver=' . TavrelTest::sqlite_driver_path() . "\n" });
        next;
    }
    my $c = Tavrel::DB->connect($cs{$step});
    $c->query('SELECT 1')->arrays;
    $c->disconnect;
}
print "done\n";
CHILD

# The walks' calls before each connect.
sub walks {
    my ($log) = @_;
    my @per = (0);
    for (calls($log)) {
        if ($_ eq 'SQLDriverConnect') { push @per, 0 }
        elsif ($_ eq 'SQLDrivers' || $_ eq 'SQLDataSources') { ++$per[-1] }
    }
    pop @per;
    return @per;
}

my @steps = qw(driver driver driver source source driver rewrite driver source other other);
my $r = fault_run(code => $child, args => \@steps);
is($r->{out}, "done\n", 'every connect worked') or diag $r->{err};
my @walked = walks($r->{log});
is(scalar @walked, 10, 'ten connects');
my @expect = (
    ['the first connect through a driver walks the list', 1],
    ['the second does not', 0],
    ['nor the third', 0],
    ['the first through a data source walks the lists', 1],
    ['the second does not', 0],
    ['the driver again', 0],
    ['after odbcinst.ini and odbc.ini were written: the driver walks again', 1],
    ['and the data source', 1],
    ['a driver named for the first time', 1],
    ['then no more', 0],
);
for my $i (0 .. $#expect) {
    my ($what, $walks) = @{ $expect[$i] };
    if ($walks) { cmp_ok($walked[$i] // 0, '>', 0, $what) }
    else        { is($walked[$i], 0, $what) }
}
done_testing;
