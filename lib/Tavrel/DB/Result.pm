package Tavrel::DB::Result;

use strict;
use warnings;

our $VERSION = '0.04';

use Tavrel ();

1;

__END__

=head1 NAME

Tavrel::DB::Result - the rows of a statement run through Tavrel::DB

=head1 SYNOPSIS

    use Tavrel::DB;
    use File::Temp qw(tempdir);

    my $db = Tavrel::DB->connect('Driver=SQLite3;Database=' . tempdir(CLEANUP => 1) . '/r.db;');
    $db->do('CREATE TABLE t (id INTEGER, name VARCHAR(10))');
    $db->do('INSERT INTO t VALUES (?, ?)', $_, "n$_") for 1 .. 3;

    my $res = $db->query('SELECT id, name FROM t ORDER BY id');
    my $first = $res->array;          # [1, 'n1']
    my $second = $res->hash;          # { id => 2, name => 'n2' }
    my $rest = $res->arrays;          # [[3, 'n3']]

=head1 DESCRIPTION

A result comes from L<Tavrel::DB/query>, L<Tavrel::DB/tables> or
L<Tavrel::DB::Statement/execute>. Rows are read one at a time from the
driver, in order; every method reading rows goes on from where the last
one stopped. Values are texts (numbers too, as the driver writes them),
bytes for binary columns, C<undef> for NULL.

A result is closed by L</finish>, by its statement running again, or by
its connection closing; its methods then die with state HY010 "result is
closed" (08003 after the connection closed).

=head1 METHODS

=head2 array

    while (my $row = $res->array) { print "@$row\n" }

The next row as an array reference in column order; C<undef> after the
last row. A loop that lets go of each row gets the same array back, filled
with the next row's values, which saves making a new one per row; a row the
script still holds, or can reach (through a reference to it or to one of
its values, a weak reference, a tie, a blessing), is never changed: a new
one is made instead. So the result holds the last array until the next
call or its own end, and a weak reference to it stays defined until then.

=head2 hash

    while (my $row = $res->hash) { print "$row->{id}\n" }

The next row as a hash reference keyed by column name (as the driver
spells it; of two columns with one name the later wins); C<undef> after
the last row.

=head2 arrays

    my $rows = $res->arrays;     # [[1, 'n1'], [2, 'n2'], ...]

Every remaining row, each an array reference, in one array reference
(empty at the end).

=head2 hashes

    my $rows = $res->hashes;     # [{ id => 1, name => 'n1' }, ...]

Every remaining row as hash references.

=head2 bind

    my $res = $db->query('SELECT id, name FROM t');
    $res->bind(\my ($id, $name));
    while ($res->fetch) { print "$id: $name\n" }

Names one scalar per column (references, in column order) for L</fetch>
to write each row into: the fastest way through rows that are not kept.
Dies with state 07002 when the count differs from the result's columns,
and HY000 for a reference to anything but a writable scalar. Binding
again replaces the scalars. Returns the number of columns.

=head2 fetch

    while ($res->fetch) { ... }

Writes the next row into the scalars given to L</bind> (NULL as C<undef>,
texts decoded as L</array> does) and returns 1; C<undef> after the last
row, leaving the scalars as they were. Set magic is honoured: a tied
scalar's C<STORE> sees each value. Dies with state HY010 when nothing was
bound. It goes on from where L</array> or L</arrays> stopped, and they from
where it stopped.

=head2 strategy

    print $res->strategy, "\n";    # blocks of 256 rows, 5 of 5 columns bound

How the result's rows are read from the driver (see the C<fetch> option of
L<Tavrel::DB/connect>): C<blocks of N rows> with how a value longer than
its buffer is read again, C<rows> (one row per fetch), or C<getdata>,
with how many of the columns are bound, and C<up to N fetched ahead in a
thread> where the next blocks are fetched while the script reads (see
L<Tavrel::DB/"LARGE RESULTS">). Empty for a statement without rows.

=head2 columns

    my @names = $res->columns;
    my $count = $res->columns;      # scalar context: how many

The names of the result's columns, in order (none for a statement without
rows). In scalar context, their number (0 for a statement without rows).

=head2 column_info

    for my $c ($res->column_info) {
        printf "%s %s(%d)\n", $c->{name}, $c->{type_name}, $c->{size};
    }

A hash reference per column: C<name>; C<type>, the ODBC SQL type number
(4 INTEGER, 12 VARCHAR, -3 VARBINARY, ...); C<type_name>, the driver's name
of the type; C<size> and C<scale> as the driver describes them;
C<nullable> 1, 0, or C<undef> when the driver cannot tell.

=head2 rows

    my $changed = $db->query('DELETE FROM t WHERE id > ?', 2)->rows;

The number of rows the statement changed (-1 when the driver cannot tell;
what it says for a SELECT depends on the driver).

=head2 more

    my $res = $db->query('SELECT 1; SELECT 2, 3');     # where the driver runs batches
    do { print scalar @{ $res->arrays }, " rows\n" } while $res->more;

Moves to the next result set of a batch: true when there is one (its
columns replace the old ones), false when none is left.

=head2 finish

    $res->finish;

Closes the result before its end: the rest of its rows and result sets are
read past, and the connection is free for the next statement. A later
statement of a batch that fails makes it die. Calling it again does
nothing.

=head1 SEE ALSO

L<Tavrel::DB>, L<Tavrel::DB::Statement>

=cut
