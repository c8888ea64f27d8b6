# Tavrel::DB's disconnect ends a transaction only when one is open: with
# autocommit on it sends nothing before SQLDisconnect (MariaDB's driver
# would send a ROLLBACK to the server for it), and uncommitted work is still
# rolled back. Counted below the module by the interposer, on every back
# end, and on MariaDB also by the server's own count of rollbacks.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelServer qw(start_backend);
use TavrelFault qw(labelled_run);

my %be = (sqlite => start_backend('sqlite'));
for my $name (qw(postgres mariadb)) {
    my $b = start_backend($name);
    if ($b) { $be{$name} = $b } else { diag "no $name: $TavrelServer::why" }
}

# Scenarios: what the child does before disconnect, how many SQLEndTran
# calls the whole run makes, and whether the row inserted is kept.
my @cases = (
    ['autocommit on, a query', [], 'QUERY', 0, undef],
    ['autocommit on, an insert', [], 'INSERT', 0, 1],
    ['begin, an insert, no commit', [], 'BEGIN INSERT', 1, 0],
    ['begin, an insert, commit', [], 'BEGIN INSERT COMMIT', 1, 1],
    ['autocommit off at connect, an insert', [autocommit => 0], 'INSERT', 1, 0],
);

my $child = <<'PERL';
require Tavrel::DB;
my ($connstr, $table, $steps, @opt) = @ARGV;
my $db = Tavrel::DB->connect($connstr, @opt);
for my $step (split ' ', $steps) {
    if ($step eq 'BEGIN') { $db->begin }
    elsif ($step eq 'COMMIT') { $db->commit }
    elsif ($step eq 'INSERT') { $db->do("INSERT INTO $table VALUES (1)") }
    else { $db->query("SELECT 1")->arrays }
}
$db->disconnect;
show('done', 1);
PERL

for my $name (sort keys %be) {
    my $b = $be{$name};
    my $connstr = $b->{connstr} =~ s/Driver=\Q$b->{driver_name}\E;/Driver=$b->{driver_path};/r;
    require Tavrel::DB;
    my $check = Tavrel::DB->connect($connstr);
    my $n = 0;
    for my $case (@cases) {
        my ($what, $opt, $steps, $endTrans, $kept) = @$case;
        my $table = "disc_" . ++$n;
        $check->do("CREATE TABLE $table (v INTEGER)");
        my ($r, $lines) = labelled_run(timeout => 60,
            args => [$connstr, $table, $steps, @$opt],
            code => $child);
        ok($lines->{done}, "$name, $what: the child ran") or diag $r->{err};
        my @ends = grep { /^SQLEndTran / } @{ $r->{log} };
        is(scalar @ends, $endTrans, "$name, $what: $endTrans SQLEndTran call(s)")
            or diag join "\n", @ends;
        next unless defined $kept;
        my $rows = $check->query("SELECT COUNT(*) FROM $table")->arrays->[0][0];
        is($rows, $kept, "$name, $what: the row is " . ($kept ? 'kept' : 'rolled back'));
    }
    $check->disconnect;
}

# The server's own count: twenty connects and disconnects with autocommit
# on make no ROLLBACK; one with an open transaction makes one.
SKIP: {
    my $b = $be{mariadb} or skip 'no mariadb', 2;
    my $connstr = $b->{connstr} =~ s/Driver=\Q$b->{driver_name}\E;/Driver=$b->{driver_path};/r;
    my $monitor = Tavrel::DB->connect($connstr);
    my $rollbacks = sub {
        $monitor->query("SHOW GLOBAL STATUS LIKE 'Com_rollback'")->arrays->[0][1];
    };
    my $before = $rollbacks->();
    Tavrel::DB->connect($connstr)->disconnect for 1 .. 20;
    is($rollbacks->() - $before, 0, 'mariadb: disconnects with autocommit on send no ROLLBACK');
    $before = $rollbacks->();
    my $db = Tavrel::DB->connect($connstr);
    $db->begin;
    $db->query('SELECT 1')->arrays;
    $db->disconnect;
    is($rollbacks->() - $before, 1, 'mariadb: one with a transaction open rolls it back');
    $monitor->disconnect;
}

$_->{stop}->() for grep { $_->{stop} } values %be;
done_testing;
