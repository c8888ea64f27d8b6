package Tavrel::DB;

use strict;
use warnings;

use Tavrel ();
use Tavrel::DB::Error ();
use Tavrel::DB::Result ();
use Tavrel::DB::Statement ();

our $VERSION = $Tavrel::VERSION;

my %DEFAULTS = (
    user => undef, password => undef, autocommit => 1, query_timeout => 0,
    login_timeout => 20, utf8 => 1, max_value_bytes => undef,
);

# Characters that make a source a full connection string, as for
# Tavrel::ODBCConnect.
my $CONNECTION_STRING = qr/[\[\]{}(),;?*=!@]/;

sub _attribute {
    my ($key, $value) = @_;
    $value = "{$value}" =~ s/}(?!\z)/}}/gr
        if $value =~ /[;{}]/ || $value =~ /^\s/ || $value =~ /\s\z/;
    return "$key=$value;";
}

sub connect {
    my ($class, $source, %opt) = @_;
    for my $key (keys %opt) {
        next if exists $DEFAULTS{$key};
        Tavrel::DB::Error->_throw('HY000', "unknown connect option '$key'", 'connect');
    }
    %opt = (%DEFAULTS, %opt);
    $source //= '';
    my $text = $source =~ $CONNECTION_STRING ? $source : "DSN=$source;";
    $text .= ';' if length $text && $text !~ /;\s*\z/;
    $text .= _attribute(UID => $opt{user}) if defined $opt{user};
    $text .= _attribute(PWD => $opt{password}) if defined $opt{password};
    return $class->_connect($text, $opt{login_timeout} // 20, $opt{query_timeout} // 0,
        $opt{autocommit} ? 1 : 0, $opt{utf8} ? 1 : 0, $opt{max_value_bytes});
}

sub binary {
    my ($class, $bytes) = @_;
    return bless \(my $copy = $bytes), 'Tavrel::DB::Binary';
}

sub tables {
    my ($self, %opt) = @_;
    return $self->_tables(@opt{qw(catalog schema table type)});
}

1;
