package Tavrel::DB::Error;

use strict;
use warnings;

our $VERSION = '0.04';

use overload '""' => \&as_string, bool => sub { 1 }, fallback => 1;

sub state   { $_[0]{state} }
sub native  { $_[0]{native} }
sub message { $_[0]{message} }
sub call    { $_[0]{call} }
sub records { $_[0]{records} // [$_[0]] }
sub sql     { $_[0]{sql} }
sub dropped { $_[0]{dropped} // 0 }
sub row     { $_[0]{row} }
sub file    { $_[0]{file} }
sub line    { $_[0]{line} }

# How much of the statement's text the string form shows.
my $SQL_SHOWN = 60;

sub as_string {
    my ($self) = @_;
    my $text = ($self->{message} // '') =~ s/[\r\n]+/ /gr;
    $text =~ s/\s+\z//;
    my $call = length($self->{call} // '') ? " ($self->{call})" : '';
    my $string = "$text [state $self->{state}]$call";
    $string .= " [$self->{dropped} more records dropped]" if $self->{dropped};
    $string .= " in row $self->{row} of execute_many" if $self->{row};
    if (defined $self->{sql}) {
        my $sql = $self->{sql} =~ s/\s+/ /gr =~ s/\A //r =~ s/ \z//r;
        $sql = substr($sql, 0, $SQL_SHOWN) . '...' if length $sql > $SQL_SHOWN;
        $string .= qq{ in "$sql"};
    }
    $string .= " at $self->{file} line $self->{line}.\n" if defined $self->{file};
    return $string;
}

# Where the script called in, as croak names it: the first frame whose
# code is not Tavrel::DB's own.
sub _locate {
    my ($self) = @_;
    my ($file, $line);
    for (my $level = 0; my @frame = caller($level); ++$level) {
        ($file, $line) = @frame[1, 2];
        last if $frame[0] !~ /\ATavrel::DB(?:::|\z)/;
    }
    @$self{qw(file line)} = ($file, $line) if defined $file;
    return;
}

sub _throw {
    my ($class, $state, $message, $call) = @_;
    my $self = bless { state => $state, native => 0, message => $message, call => $call }, $class;
    $self->{records} = [bless {%$self}, $class];
    $self->_locate;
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
        print $e->sql, "\n";        # SELECT * FROM missing
        print "$e";
        # [SQLite]no such table: missing (1) [state HY000] (SQLExecDirect)
        #   in "SELECT * FROM missing" at script.pl line 7.
    };

=head1 DESCRIPTION

Every failure of L<Tavrel::DB> and its statements and results dies with
one of these objects; L<Tavrel::DB/warnings> hands out informational
messages in the same form. The first diagnostic record gives the state,
native error and message; L</records> holds them all, each message whole
(read with SQLGetDiagRec). Past a generous bound (1,000 records, or 2 MB
of message text) further records are counted, not kept: L</dropped>
tells how many, and the string form says so.

=head1 METHODS

=head2 state

    print $e->state;     # e.g. 42S02, 23000, HYT00, 08003

The SQLSTATE: five characters.

=head2 native

The driver's native error number (0 for the module's own errors).

=head2 message

The message text, as the driver gave it, whole. psqlODBC hands out at
most 32,766 bytes of a message in one record (the longest ODBC can pass
at once): a longer message comes as several records in a row.

=head2 call

    print $e->call;      # SQLExecute

The ODBC function that failed, or for an error the module found itself the
method (or the ODBC function) it was found in.

=head2 records

    print $_->state, ' ', $_->message, "\n" for @{ $e->records };

Every diagnostic record of the failure, in order, each an object with the
methods above.

=head2 sql

    print $e->sql // 'no statement', "\n";

The text of the statement that failed, as given to C<do>, C<query> or
C<prepare> (never with the values of its placeholders), for errors of
those calls and of the statement's and its results' methods; C<undef> for
errors that belong to no statement (C<connect>, C<tables>, C<begin>, ...).

=head2 dropped

    warn $e->dropped, " records were not kept\n" if $e->dropped;

How many diagnostic records there were past the bound (0 when every one
is in L</records>).

=head2 row

    print "row ", $e->row, " failed\n" if $e->row;

For an error of L<Tavrel::DB::Statement/execute_many>, the failing row's
place among the call's rows, counted from 1; C<undef> otherwise.

=head2 file

=head2 line

    print $e->file, ':', $e->line, "\n";

Where the script made the call that died: the file and line C<croak>
would name, the first caller outside the Tavrel::DB packages. C<undef>
for L<Tavrel::DB/warnings>, which are not thrown.

=head2 as_string

    print "failed: $e";

The error on one line, as C<croak> would write it:
C<< <message> [state <STATE>] (<call>) in "<sql>" at <file> line <n>. >>
and a newline. Line breaks and runs of blanks of the message and of the
statement become one blank; the statement is cut to its first 60
characters (and C<...>); C<< [<n> more records dropped] >> follows the
call when records were dropped. The parts without a value are left out
(a warning has no file and line, and no newline). An error in string
context reads this way, so an uncaught one reads as any other die.

=head1 SEE ALSO

L<Tavrel::DB>

=cut
