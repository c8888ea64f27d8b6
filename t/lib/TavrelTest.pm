package TavrelTest;

# A private ODBC configuration for every test process: its own odbcinst.ini
# and odbc.ini in a temporary directory, registering the SQLite3 driver and
# a data source on a fresh database file. The driver manager reads these
# locations once, at first use, so this must be imported before Tavrel is
# loaded.
#
#   use TavrelTest;            # needs the SQLite driver: skips the file without it
#   use TavrelTest '-empty';   # no driver, no data source: needs nothing
#   my $be = TavrelTest::need_backend('postgres');  # in BEGIN: started and
#                              # registered (data source TavrelServerDSN), or
#                              # the file is skipped with what to install
#
# A missing driver or server skips the file with the reason; with
# TAVREL_REQUIRE_BACKENDS set (see TavrelServer) it fails instead.

use strict;
use warnings;
use Exporter ();
our @ISA = ('Exporter');
use File::Temp ();
use File::Spec;
use TavrelServer ();

our @EXPORT_OK = qw(config_dir sqlite_db sqlite_connstr write_odbc_config
    sqlite_driver_path fetch_all DSN need_backend skip_file driver_manager error_of
    column_types);

use constant DSN => 'TavrelTest';

my $dir;
my $db;

sub sqlite_driver_path {
    return TavrelServer::driver_path('sqlite')
        // die "The SQLite3 ODBC driver is missing: apt-get install libsqliteodbc\n";
}

# Ends the test file here as skipped, with the reason (at BEGIN time too).
sub skip_file {
    my ($why) = @_;
    require Test::More;
    Test::More::plan(skip_all => $why);
}

# The back end started for this file (see TavrelServer::start_backend) and
# registered in its ODBC configuration: its driver under its own section
# name, data source TavrelServerDSN. Skips the file when the back end is
# missing; dies when it is required or fails to start.
sub need_backend {
    my ($name, %opt) = @_;
    my $be = TavrelServer::start_backend($name, %opt) or skip_file($TavrelServer::why);
    write_odbc_config(drivers => { $be->{driver_name} => $be->{odbcinst} },
        sources => { TavrelServerDSN => $be->{dsn_attrs} });
    return $be;
}

# Every back end of the list that this machine can start (the others are
# noted and left out), registered in the file's ODBC configuration under
# their drivers' section names. For files that run one body on each.
sub start_backends {
    require Test::More;
    my @backends;
    for my $name (@_) {
        my $be = TavrelServer::start_backend($name);
        if ($be) { push @backends, $be } else { Test::More::diag("$name skipped: $TavrelServer::why") }
    }
    write_odbc_config(drivers => { map { ($_->{driver_name} => $_->{odbcinst}) } @backends });
    return @backends;
}

# 'iodbc' or 'unixodbc': the driver manager the built module is linked
# against.
sub driver_manager { TavrelServer::driver_manager() }

# Writes odbcinst.ini and odbc.ini. %args: drivers => { name => text of the
# section }, sources => { name => { key => value } }; the SQLite3 driver and
# the default data source are there unless no_default is set or the driver
# is not installed (a file that needs it has been skipped by then).
sub write_odbc_config {
    my (%args) = @_;
    my %drivers = ($args{no_default} || !TavrelServer::driver_path('sqlite')) ? () : (
        SQLite3 => "Description=SQLite3 ODBC Driver\nDriver=" . sqlite_driver_path() . "\n");
    %drivers = (%drivers, %{ $args{drivers} || {} });
    my %sources = ($args{no_default} || !TavrelServer::driver_path('sqlite')) ? () : (
        DSN() => { Description => 'Tavrel test database', Driver => 'SQLite3', Database => $db });
    %sources = (%sources, %{ $args{sources} || {} });

    # iODBC lists only the drivers and data sources these sections name
    # (it connects to the others all the same); unixODBC lists every
    # section, and would take [ODBC Drivers] for a driver.
    my ($driver_list, $source_list) = ('', '');
    if (driver_manager() eq 'iodbc') {
        $driver_list = join '', "[ODBC Drivers]\n", map({ "$_=Installed\n" } sort keys %drivers), "\n";
        $source_list = join '', "[ODBC Data Sources]\n",
            map({ "$_=" . ($sources{$_}{Driver} // '') . "\n" } sort keys %sources), "\n";
    }
    _write("$dir/odbcinst.ini", $driver_list . join '', map { "[$_]\n$drivers{$_}\n" } sort keys %drivers);
    _write("$dir/odbc.ini", $source_list . join '', map {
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
        unless ($opt{-empty} || TavrelServer::driver_path('sqlite')) {
            # Dies instead when the SQLite back end is required.
            TavrelServer::available('sqlite');
            skip_file($TavrelServer::why);
        }
        $dir = File::Temp::tempdir('tavrel-test-XXXXXX', TMPDIR => 1, CLEANUP => 1);
        $db = File::Spec->catfile($dir, 'test.db');
        write_odbc_config(no_default => $opt{-empty});
        # System and user DSNs both come from here; nothing of the machine's
        # own configuration is read or written. unixODBC takes the folder
        # (ODBCSYSINI) and the name of odbcinst.ini in it (ODBCINSTINI);
        # iODBC takes whole paths (ODBCINSTINI, ODBCINI, and SYSODBCINSTINI
        # and SYSODBCINI for the system files, which unixODBC ignores).
        $ENV{ODBCSYSINI} = $dir;
        $ENV{ODBCINSTINI} = driver_manager() eq 'iodbc' ? "$dir/odbcinst.ini" : 'odbcinst.ini';
        $ENV{ODBCINI} = "$dir/odbc.ini";
        $ENV{SYSODBCINSTINI} = "$dir/odbcinst.ini";
        $ENV{SYSODBCINI} = "$dir/odbc.ini";
    }
    __PACKAGE__->export_to_level(1, $class, @rest);
}

# What a block died with, or undef when it ran to its end:
#   my $e = error_of { $db->do('...') };
sub error_of (&) {
    my ($code) = @_;
    return eval { $code->(); 1 } ? undef : $@;
}

# Column types that hold bytes and long texts on a back end:
#   my $t = column_types($be->{name});   # $t->{bytes}, $t->{text}
my %COLUMN_TYPES = (
    sqlite   => { bytes => 'BLOB',       text => 'TEXT' },
    postgres => { bytes => 'BYTEA',      text => 'TEXT' },
    mariadb  => { bytes => 'MEDIUMBLOB', text => 'MEDIUMTEXT' },
);
sub column_types {
    my ($backend) = @_;
    my $types = $COLUMN_TYPES{$backend} or die "column_types: no back end '$backend'\n";
    return {%$types};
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
