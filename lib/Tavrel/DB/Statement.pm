package Tavrel::DB::Statement;

use strict;
use warnings;

our $VERSION = '0.04';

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

=head2 execute_many

    my $rows = $st->execute_many(\@rows);
    my $rows = $st->execute_many(sub { my $line = <$in>; $line && [split /\t/, $line] });
    my $rows = $st->execute_many(\@rows, { bulk => 'rows', chunk => 500 });

Runs the statement once for each row, a row being an array reference of
one value per placeholder (values read as for L</execute>), and returns the
number of rows the executions touched. The rows come from an array
reference, or from a code reference called for each next row until it
returns C<undef>, so that a file of any size can be streamed in.

The rows go in chunks (at most C<chunk> rows, 1,000 unless told, and some
8 MB of values and bound buffers; a single longer row is a chunk of its
own), so memory stays flat whatever the number of rows. A chunk goes as one
ODBC parameter array where the driver handles them right (SQLite,
PostgreSQL, MariaDB), and row by row elsewhere; C<< bulk => 'arrays' >> or
C<< bulk => 'rows' >> forces one way (C<'auto'> is the default). A column
of a chunk has one C type: integers alone go as 64-bit integers, floats
alone as their shortest decimal texts, anything mixed as texts; bytes
beside other values in one column, a float that is infinite or NaN, and
bytes on SQLite (whose driver stores each as long as the first of its array) send that
chunk row by row; so does, built against iODBC, a chunk with a column sent
as texts (iODBC hands a Unicode driver such as SQLite's the texts of an
array's first row alone).

With autocommit on, the whole call is one transaction: every row goes in or
none does (the call commits at its end, rolls back on a failure or when
the row source dies, and turns autocommit back on either way). Inside a
transaction of the script's (L<Tavrel::DB/begin>, or autocommit off), the
rows join it, and after a failure the rows before the failing one have run
in it (on PostgreSQL and MariaDB the failing row's statement is undone
alone and the transaction goes on); roll it back or go on as you wish.

A failing row dies with its own diagnostics (the driver's state and
messages for that row) and L<Tavrel::DB::Error/row> naming its place in the
call, counted from 1 over all its rows (C<in row 17 of execute_many> in the
text). Rows that are not array references, or hold another number of
values than the statement has placeholders (07002), die the same way
before they run. No driver here tells the failing row of an array in its
status array (SQLite's driver writes none, psqlODBC marks every row failed,
MariaDB's fills it with a wrong value): SQLite's stops at the failing row,
which its count of processed rows names; psqlODBC and MariaDB's run no row
of a failing array, which then runs again row by row up to the failing
row. Each chunk's execution is bounded by the statement's L</timeout>.

Calling L</execute> or C<execute_many> on the same statement from inside
the row source dies with state HY010.

=head2 types

    $st->types(qw(integer text binary decimal date timestamp));
    $st->types($res->column_info);       # copy another result's rows
    $st->types(4, 12, -3);               # ODBC SQL type numbers
    $st->types;                          # none declared any more

Declares each placeholder's type, so that its values go as that type
whatever Perl holds: one per placeholder (another count dies with state
07002), each a name (C<integer>, C<real>, C<decimal>, C<text>, C<binary>,
C<date>, C<time>, C<timestamp>, C<boolean>, in any case), an ODBC SQL type
number of one of them (SQL_WVARCHAR is text, SQL_LONGVARBINARY binary,
...), a hash as L<Tavrel::DB::Result/column_info> gives (its C<type>, and
for a decimal its C<size> and C<scale>), or C<undef> for a placeholder
sent as its values are. Any other type dies with state HY000 naming it and
the types known. Returns the number declared.

A declared value goes as text of that type, which the driver converts
(an integer declared integer as a 64-bit integer): a decimal's digits
exactly, a date as C<YYYY-MM-DD>, a timestamp with its fraction. A value
declared binary goes as its bytes, never encoded as characters, so bytes
read from a binary column go back whole without L<Tavrel::DB/binary>
(a character above 0xFF there dies with state 22018). So copying a table
between databases keeps every value:

    my $res = $from->query('SELECT * FROM t');
    my $insert = $to->prepare('INSERT INTO t VALUES (?, ?, ?, ?)');
    $insert->types($res->column_info);
    $insert->execute_many(sub { $res->array });

The types hold for L</execute> and L</execute_many> until changed.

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
