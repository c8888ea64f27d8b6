package Tavrel::DB::Error;

use strict;
use warnings;

our $VERSION = '0.03';

use overload '""' => \&as_string, bool => sub { 1 }, fallback => 1;

sub state   { $_[0]{state} }
sub native  { $_[0]{native} }
sub message { $_[0]{message} }
sub call    { $_[0]{call} }
sub records { $_[0]{records} // [$_[0]] }

sub as_string {
    my ($self) = @_;
    my $text = ($self->{message} // '') =~ s/[\r\n]+/ /gr;
    $text =~ s/\s+\z//;
    my $call = length($self->{call} // '') ? " ($self->{call})" : '';
    return "$text [state $self->{state}]$call";
}

sub _throw {
    my ($class, $state, $message, $call) = @_;
    my $self = bless { state => $state, native => 0, message => $message, call => $call }, $class;
    $self->{records} = [bless {%$self}, $class];
    die $self;
}

1;

__END__

=head1 NAME

Tavrel::DB::Error - what a failed Tavrel::DB call dies with

=head1 SYNOPSIS

    use Tavrel::DB;
    use File::Temp qw(tempdir);

    my $db = Tavrel::DB->connect('Driver=SQLite3;Database=' . tempdir(CLEANUP => 1) . '/e.db;');
    eval { $db->do('SELECT * FROM missing'); 1 } or do {
        my $e = $@;
        print $e->state, "\n";      # HY000 (the SQLite driver's state)
        print $e->call, "\n";       # SQLExecDirect
        print "$e\n";
        # [SQLite]no such table: missing (1) [state HY000] (SQLExecDirect)
    };

=head1 DESCRIPTION

Every failure of L<Tavrel::DB> and its statements and results dies with
one of these objects; L<Tavrel::DB/warnings> hands out informational
messages in the same form. The first diagnostic record gives the state,
native error and message; L</records> holds them all.

=head1 METHODS

=head2 state

    print $e->state;     # e.g. 42S02, 23000, HYT00, 08003

The SQLSTATE: five characters.

=head2 native

The driver's native error number (0 for the module's own errors).

=head2 message

The message text, as the driver gave it.

=head2 call

    print $e->call;      # SQLExecute

The ODBC function that failed, or for an error the module found itself the
method (or the ODBC function) it was found in.

=head2 records

    print $_->state, ' ', $_->message, "\n" for @{ $e->records };

Every diagnostic record of the failure, in order, each an object with the
methods above.

=head2 as_string

    print "failed: $e\n";

The error on one line: C<< <message> [state <STATE>] (<call>) >>; line
breaks of the message become blanks. An error in string context reads
this way.

=head1 SEE ALSO

L<Tavrel::DB>

=cut
