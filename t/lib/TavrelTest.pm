package TavrelTest;

# A private ODBC configuration for every test process: its own odbcinst.ini
# and odbc.ini in a temporary directory, registering the SQLite3 driver and
# a data source on a fresh database file. unixODBC reads these locations
# once, at first use, so this must be imported before Tavrel is loaded.

use strict;
use warnings;
use Exporter ();
our @ISA = ('Exporter');
use File::Temp ();
use File::Spec;
use TavrelServer ();

our @EXPORT_OK = qw(config_dir sqlite_db sqlite_connstr write_odbc_config
    sqlite_driver_path fetch_all DSN);

use constant DSN => 'TavrelTest';

my $dir;
my $db;

sub sqlite_driver_path {
    return TavrelServer::driver_path('sqlite')
        // die "The SQLite3 ODBC driver is missing: apt-get install libsqliteodbc\n";
}

# Writes odbcinst.ini and odbc.ini. %args: drivers => { name => text of the
# section }, sources => { name => { key => value } }; the SQLite3 driver and
# the default data source are always there unless no_default is set.
sub write_odbc_config {
    my (%args) = @_;
    my %drivers = $args{no_default} ? () : (
        SQLite3 => "Description=SQLite3 ODBC Driver\nDriver=" . sqlite_driver_path() . "\n");
    %drivers = (%drivers, %{ $args{drivers} || {} });
    my %sources = $args{no_default} ? () : (
        DSN() => { Description => 'Tavrel test database', Driver => 'SQLite3', Database => $db });
    %sources = (%sources, %{ $args{sources} || {} });

    _write("$dir/odbcinst.ini", join '', map { "[$_]\n$drivers{$_}\n" } sort keys %drivers);
    _write("$dir/odbc.ini", join '', map {
        my $s = $sources{$_};
        "[$_]\n" . join('', map { "$_=$s->{$_}\n" } sort keys %$s) . "\n";
    } sort keys %sources);
}

sub _write {
    my ($path, $text) = @_;
    open my $fh, '>', $path or die "$path: $!";
    print {$fh} $text;
    close $fh or die "$path: $!";
}

sub import {
    my ($class, @rest) = @_;
    my %opt = map { $_ => 1 } grep { /^-/ } @rest;
    @rest = grep { !/^-/ } @rest;
    unless ($dir) {
        $dir = File::Temp::tempdir('tavrel-test-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        $db = File::Spec->catfile($dir, 'test.db');
        write_odbc_config(no_default => $opt{-empty});
        # System and user DSNs both come from here; nothing of the machine's
        # own configuration is read or written.
        $ENV{ODBCSYSINI} = $dir;
        $ENV{ODBCINSTINI} = 'odbcinst.ini';
        $ENV{ODBCINI} = "$dir/odbc.ini";
    }
    __PACKAGE__->export_to_level(1, $class, @rest);
}

sub config_dir { $dir }
sub sqlite_db { $db }
sub sqlite_connstr { "Driver=SQLite3;Database=" . ($_[0] // $db) . ";" }

# Fetches every remaining row of a connection: a list of array refs, and
# the result that ended the fetching.
sub fetch_all {
    my ($connection) = @_;
    my @rows;
    while (1) {
        my ($err, @values) = Tavrel::ODBCFetch($connection);
        return (\@rows, [$err, @values]) if $err;
        push @rows, \@values;
    }
}

1;
