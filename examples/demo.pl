#!/usr/bin/perl
# A tour of Tavrel against an embedded SQLite database in a temporary
# directory, with an ODBC configuration of its own (nothing of the machine's
# ODBC setup is read or changed): first the object interface, Tavrel::DB,
# which new code is best written against, then the flat subroutines.
use strict;
use warnings;
use File::Temp ();

my $dir = File::Temp::tempdir('tavrel-demo-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my ($driver) = grep { -e } map { "$_/libsqlite3odbc.so" }
    glob('/usr/lib/*-linux-gnu*/odbc'), '/usr/lib/odbc', '/usr/lib64', '/usr/lib64/odbc',
    '/usr/local/lib', '/usr/local/lib/odbc';
die "The SQLite3 ODBC driver is missing: apt-get install libsqliteodbc\n" unless $driver;

write_file("$dir/odbcinst.ini", "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=$driver\n");
write_file("$dir/odbc.ini",
    "[TavrelDemo]\nDescription=Tavrel demo database\nDriver=SQLite3\nDatabase=$dir/demo.db\n");
# The driver manager reads these once, at first use: set them before
# loading. unixODBC takes the folder, iODBC the whole paths.
$ENV{ODBCSYSINI} = $dir;
$ENV{ODBCINI} = "$dir/odbc.ini";
$ENV{SYSODBCINSTINI} = "$dir/odbcinst.ini";
$ENV{SYSODBCINI} = "$dir/odbc.ini";
require Tavrel;
require Tavrel::DB;

print "=== Tavrel::DB: objects, placeholders, exceptions\n\n";
{
    my $db = Tavrel::DB->connect('TavrelDemo');
    print "Connected to data source TavrelDemo\n";
    $db->do('CREATE TABLE crew (id INTEGER PRIMARY KEY, name VARCHAR(30), role VARCHAR(30))');
    my $insert = $db->prepare('INSERT INTO crew VALUES (?, ?, ?)');
    $insert->execute(@$_) for [1, 'Ada', 'pilot'], [2, 'Grace', undef], [3, 'Linus', 'cook'];
    print "  inserted 3 rows through one prepared statement (undef went in as NULL)\n";

    my $res = $db->query('SELECT id, name, role FROM crew WHERE id >= ? ORDER BY id', 1);
    print "  columns: ", join(', ', $res->columns), "\n";
    while (my $row = $res->hash) {
        printf "  %d  %-6s %s\n", $row->{id}, $row->{name}, $row->{role} // '(NULL)';
    }

    $db->begin;
    my $gone = $db->do('DELETE FROM crew WHERE role IS NULL');
    $db->rollback;
    print "  a transaction deleted $gone row and was rolled back: ",
        $db->query('SELECT count(*) FROM crew')->array->[0], " rows remain\n";

    $res = $db->query('SELECT name FROM crew ORDER BY name');
    $res->bind(\my $name);
    my @names;
    push @names, $name while $res->fetch;
    print "  read into a bound scalar: @names\n";

    eval { $db->query('SELECT * FROM no_such_table') };
    my $e = $@;
    print "  a rejected statement dies with an object: state ", $e->state, ", call ", $e->call,
        "\n    $e\n";
    $db->disconnect;
}

print "\n=== The flat subroutines: lists whose first element is an error number\n\n";
my @info = Tavrel::Info();
print "$info[0] $info[1], built $info[4] $info[5]\n\n";

my ($db, $err, $text) = Tavrel::ODBCConnect('TavrelDemo');
die "connect failed ($err): $text\n" unless $db;
print "Connected to data source TavrelDemo as connection $db\n";
print "  completed connection string: ", (Tavrel::ODBCGetDSN($db))[1], "\n\n";

run($db, 'CREATE TABLE planets (name VARCHAR(20), moons INTEGER, discovered DATE)');
run($db, 'CREATE VIEW big_planets AS SELECT name FROM planets WHERE moons > 10');
run($db, "INSERT INTO planets VALUES ('Mercury', 0, NULL), ('Earth', 1, NULL),"
    . " ('Jupiter', 95, '1610-01-07'), ('Saturn', 146, '1610-07-25')");
print "  rows inserted: ", (Tavrel::ODBCRowCount($db))[1], "\n\n";

my @names = run($db, 'SELECT name, moons, discovered FROM planets ORDER BY moons');
print "  columns: @names\n";
print_rows($db);

my ($e, $type) = Tavrel::ODBCColAttributes($db, 'MOONS', Tavrel::constant('SQL_COLUMN_TYPE_NAME', 0));
print "\nColumn attribute: type name of column 'moons' is $type\n";

my ($te, @catalog) = Tavrel::ODBCTableList($db, '', '', '', '');
die "table list failed: $catalog[0]\n" if $te;
print "\nTables and views of the database (columns: @catalog[2, 3]):\n";
while (1) {
    my ($fe, @row) = Tavrel::ODBCFetch($db);
    last if $fe;
    print "  $row[2] ($row[3])\n";
}

my ($de, %sources) = Tavrel::ODBCDataSources();
print "\nData sources:\n", map { "  $_: $sources{$_}\n" } sort keys %sources;
my ($ve, %drivers) = Tavrel::ODBCDrivers();
print "Drivers:\n", map { "  $_: $drivers{$_}\n" } sort keys %drivers;

my ($xe, $xtext) = Tavrel::ODBCExecute($db, 'SELECT * FROM no_such_table');
print "\nA rejected statement gives error $xe: $xtext\n";

Tavrel::ODBCDisconnect($db);
my @open = Tavrel::ODBCGetConnections();
print "Disconnected; open connections left: ", scalar(@open), "\n";

sub run {
    my ($db, $sql) = @_;
    print "SQL> $sql\n";
    my ($err, @rest) = Tavrel::ODBCExecute($db, $sql);
    die "  failed ($err): $rest[0]\n" if $err;
    return @rest;
}

sub print_rows {
    my ($db) = @_;
    while (1) {
        my ($err, @row) = Tavrel::ODBCFetch($db);
        if ($err) {
            print "  ($row[0])\n";
            last;
        }
        print "  ", join(' | ', map { $_ eq '' ? '-' : $_ } @row), "\n";
    }
}

sub write_file {
    my ($path, $text) = @_;
    open my $fh, '>', $path or die "$path: $!\n";
    print {$fh} $text;
    close $fh or die "$path: $!\n";
}
