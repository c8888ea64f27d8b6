#!/usr/bin/perl
# Tavrel::DB on an embedded SQLite database in a temporary directory:
# placeholders, a transaction, NULL and binary values. The ODBC
# configuration is the script's own; the machine's is neither read nor
# changed. Run it from a build: perl -Mblib examples/db.pl
use strict;
use warnings;
use File::Temp ();

my $dir = File::Temp::tempdir('tavrel-db-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my ($driver) = grep { -e } map { "$_/libsqlite3odbc.so" }
    glob('/usr/lib/*-linux-gnu*/odbc'), '/usr/lib/odbc', '/usr/lib64', '/usr/lib64/odbc',
    '/usr/local/lib', '/usr/local/lib/odbc';
die "The SQLite3 ODBC driver is missing: apt-get install libsqliteodbc\n" unless $driver;
open my $ini, '>', "$dir/odbcinst.ini" or die "$dir/odbcinst.ini: $!\n";
print {$ini} "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=$driver\n";
close $ini or die "$dir/odbcinst.ini: $!\n";
# The driver manager reads its configuration once: set it before loading.
$ENV{ODBCSYSINI} = $dir;
$ENV{ODBCINI} = "$dir/odbc.ini";
$ENV{SYSODBCINSTINI} = "$dir/odbcinst.ini";    # the whole path, for iODBC
require Tavrel::DB;

my $db = Tavrel::DB->connect("Driver=SQLite3;Database=$dir/shop.db;");
$db->do('CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40), price DOUBLE, '
    . 'note VARCHAR(100), picture BLOB)');

# One prepared statement, run once per row; values go through placeholders.
my $insert = $db->prepare('INSERT INTO items VALUES (?, ?, ?, ?, ?)');
$insert->execute(1, 'teapot', 24.5, 'blue', Tavrel::DB->binary("\x89PNG\r\n\x1a\n"));
$insert->execute(2, 'cup', 6.25, undef, undef);     # undef is NULL
$insert->execute(3, 'saucer', 4, 'chipped', undef);

# A transaction: both changes, or neither.
$db->begin;
$db->do('UPDATE items SET price = price * ? WHERE id = ?', 0.9, 1);
$db->do('DELETE FROM items WHERE id = ?', 3);
$db->rollback;
print "after the rollback: ", $db->query('SELECT count(*) FROM items')->array->[0], " items\n";

$db->begin;
my $changed = $db->do('UPDATE items SET price = price * ? WHERE price > ?', 0.9, 5);
$db->commit;
print "discounted $changed items\n";

my $res = $db->query('SELECT id, name, price, note, picture FROM items ORDER BY id');
print join("\t", $res->columns), "\n";
while (my $row = $res->hash) {
    printf "%d\t%s\t%.2f\t%s\t%s\n", $row->{id}, $row->{name}, $row->{price},
        $row->{note} // '(NULL)',
        defined $row->{picture} ? length($row->{picture}) . ' bytes' : '(NULL)';
}

# Errors are objects with the SQLSTATE and the ODBC call that failed.
eval { $db->do('INSERT INTO nowhere VALUES (?)', 1); 1 } or print "error: $@\n";
eval { $db->do('SELECT * FROM items WHERE id = ? AND name = ?', 1); 1 }
    or printf "error state %s: %s\n", $@->state, $@->message;

$db->disconnect;
