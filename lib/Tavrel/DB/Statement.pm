package Tavrel::DB::Statement;

use strict;
use warnings;

our $VERSION = '0.03';

use Tavrel ();

1;

__END__

=head1 NAME

Tavrel::DB::Statement - a prepared statement of Tavrel::DB

=head1 SYNOPSIS

    use Tavrel::DB;
    use File::Temp qw(tempdir);

    my $db = Tavrel::DB->connect('Driver=SQLite3;Database=' . tempdir(CLEANUP => 1) . '/s.db;');
    $db->do('CREATE TABLE t (id INTEGER, name VARCHAR(10))');

    my $insert = $db->prepare('INSERT INTO t VALUES (?, ?)');
    $insert->execute($_, "n$_") for 1 .. 1000;

    my $find = $db->prepare('SELECT name FROM t WHERE id = ?');
    print $find->execute(42)->array->[0], "\n";    # n42

=head1 DESCRIPTION

A statement is prepared once by L<Tavrel::DB/prepare> and runs as often as
needed, each time with new values for its C<?> placeholders. It holds one
ODBC statement handle of its own.

=head1 METHODS

=head2 execute

    my $res = $st->execute(@values);

Runs the statement with one value per placeholder (a different count dies
with state 07002 before anything runs) and returns a
L<Tavrel::DB::Result>. The values are read as for L<Tavrel::DB/do>: each
once, references refused unless they convert to a string, text values with
NUL bytes refused where the driver would cut them (see L<Tavrel::DB>). Running it again closes the previous result, whose
methods then die with state HY010.

=head2 timeout

    $st->timeout(5);         # seconds; fractions honoured; 0: no limit
    $st->timeout(0.25);
    my $seconds = $st->timeout;

Sets the query time-out of this statement and returns the one in force;
the connection's C<query_timeout> is the one it starts with. A negative or
non-numeric value dies with state HY000 (the time-out stays as it was). A
statement that runs longer dies with state HYT00. The driver's
SQL_ATTR_QUERY_TIMEOUT gets the next whole second (held at the most the
driver takes); the module watches the exact time itself and cancels the
statement (SQLCancel from another thread) once it has passed, so the
time-out holds where a driver takes the attribute but lets the statement
run on (MariaDB's does, answering 01S02). If the statement still runs one
second later, the connection is given up (HYT00, then 08S01 for every
later call): see L<Tavrel::DB/TIME-OUTS>. A statement the driver finished
as the time-out passed succeeds, with a warning.

=head2 finish

    $st->finish;

Closes the statement's current result, if any, leaving the statement
prepared.

=head1 SEE ALSO

L<Tavrel::DB>, L<Tavrel::DB::Result>

=cut
