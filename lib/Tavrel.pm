package Tavrel;

use strict;
use warnings;

our $VERSION = '0.04';

require XSLoader;
XSLoader::load('Tavrel', $VERSION);

1;

__END__

=head1 NAME

Tavrel - ODBC database access for Perl scripts

=head1 SYNOPSIS

    use Tavrel;

    my ($db, $err, $text) = Tavrel::ODBCConnect('MyData');
    die "connect: $text" unless $db;

    my ($e, @names) = Tavrel::ODBCExecute($db, 'SELECT id, name FROM people');
    die "execute: $names[0]" if $e;
    while (1) {
        my ($fe, @row) = Tavrel::ODBCFetch($db);
        last if $fe;            # "No data records remain." at the end
        print join("\t", @row), "\n";
    }
    Tavrel::ODBCDisconnect($db);

=head1 DESCRIPTION

Tavrel gives Perl scripts access to relational databases through an ODBC
driver manager (unixODBC) and any ODBC driver. Its subroutines take plain
scalars and return flat lists. For nearly all of them the first element is
an error number: 0 for success, followed by the data, or non-zero followed
by an error text.

Connections are small integers handed out by L</ODBCConnect>, starting at 1
and never reused while the module is loaded. Number 0 names the module
itself: it carries the module-level error (an unknown connection number, a
failed allocation) that L</ODBCGetError> with 0 reads.

Error numbers: 0 no error; a driver's native error number, or 1 when the
driver gave none; 911 an error the module detected itself; 999 a wrong
number of arguments, answered with the usage text of the subroutine (it is
never stored). All numbers in result lists are floating-point scalars; all
texts are returned with their exact length.

Every operation runs to its end before the next one starts, also when
several Perl threads use the module: the connection list is shared by the
whole process. Connects of different threads run at the same time, but for
the first connect through each driver (see L<Tavrel::DB>).

A signal's Perl handler, one that runs at once included, runs when the
operation it came during has ended; L</ODBCExecute> lets it run right
after its statement, where the handler's calls answer (911, "Tavrel was
called again from inside one of its own operations") and, should it die,
the connection answers (911, "an earlier call on this connection was left
by a die while it worked; the connection's state is unknown: disconnect
it") until L</ODBCDisconnect> closes it. See L<Tavrel::DB/"SIGNALS AND
CALLBACKS">.

=head1 SUBROUTINES

=head2 ODBCConnect

    ($connection, $err, $text) = Tavrel::ODBCConnect($source);

Opens a connection. A C<$source> holding any of the characters
C<[]{}(),;?*=!@> is a full connection string and is sent as it is (cut to
1023 characters); anything else is a data source name, sent as
C<DSN=$source;>. A name too long for that form is refused with error 911.
The login time-out is 20 seconds and the driver never prompts. A server
that accepts the connection and never answers (MariaDB's driver then waits
for ever) has the connect's socket shut down one second after it: the
connect fails with the driver's error after at most 21 seconds.

On success returns the new connection number, 0 and the driver's
informational message (usually ""). On failure returns (0, error number,
error text); the failed attempt still uses up a connection number.

=head2 ODBCDisconnect

    Tavrel::ODBCDisconnect($connection);
    Tavrel::ODBCDisconnect();        # closes every connection

Closes one connection, or every connection when the number is 0 or
missing. Unknown and negative numbers are ignored. Returns the empty list.

=head2 ODBCGetConnections

    @connections = Tavrel::ODBCGetConnections();

The numbers of all open connections, newest first.

=head2 ODBCGetDSN

    ($err, $connstr) = Tavrel::ODBCGetDSN($connection);

The connection string as the driver manager completed it at connect.

=head2 ODBCExecute

    ($err, @column_names) = Tavrel::ODBCExecute($connection, $sql);

Runs one SQL statement directly, on a fresh statement handle (the previous
result set of the connection is abandoned), with a query time-out of 120
seconds. Clears the connection's error first. Returns 0 and the names of
the result columns (none for a statement without a result), or the error
number and the driver's message. Further arguments are ignored.

=head2 ODBCFetch

    ($err, @values) = Tavrel::ODBCFetch($connection);

Fetches the next row of the connection's result set; every value is
returned as text, whole up to the connection's buffer limit
(L</ODBCSetMaxBufSize>), longer values cut silently at that many bytes.
NULL reads as "". After the last row it returns the driver's error number
(1 when there is none) and "No data records remain."; that error clears
itself at the next use of the connection. An error still pending on the
connection is returned instead of the row, and the row is lost.

=head2 ODBCGetMaxBufSize

    ($err, $bytes) = Tavrel::ODBCGetMaxBufSize($connection);

The most bytes read of one value: 10240 on a new connection.

=head2 ODBCSetMaxBufSize

    ($err, $bytes) = Tavrel::ODBCSetMaxBufSize($connection, $bytes);

Sets the limit. Negative values become 0 (every value then reads as "");
values beyond 2147483647 are held at 2147483647. Returns the stored value.

=head2 ODBCGetStmtCloseType

    ($err, $name) = Tavrel::ODBCGetStmtCloseType($connection);

How the connection's statement is closed before the next one:
"SQL_DROP" (the default), "SQL_CLOSE" or "SQL_UNBIND". Whatever the type,
the old statement handle is released before a new one is allocated.

=head2 ODBCSetStmtCloseType

    ($err, $name) = Tavrel::ODBCSetStmtCloseType($connection, $type);

Sets the close type (the low 16 bits of C<$type>): 0 SQL_CLOSE, 1
SQL_DROP, 2 SQL_UNBIND. 3 (SQL_RESET_PARAMS) is stored but answers (911,
"Invalid Statment Close Type"); 4 and above are refused with (911, "Not a
valid Stmt Close Type"). An error pending on the connection is returned in
place of the name.

=head2 ODBCColAttributes

    ($err, $value) = Tavrel::ODBCColAttributes($connection, $column_name, $attribute);

One attribute of a column of the current result, found by its name without
regard to ASCII case (the first column of that name wins). C<$attribute> is
one of the SQL_COLUMN_* constants. Text attributes come back as text,
numeric ones as numbers. Errors: (911, "Field name does not exist"), (911,
"Unable to determine Column Attribute").

=head2 ODBCRowCount

    ($err, $rows) = Tavrel::ODBCRowCount($connection);

The number of rows the last statement affected. When the driver does not
answer, returns (911, "No such ODBC connection.") and records that error on
connection 0, not on the connection.

=head2 ODBCTableList

    ($err, @column_names) = Tavrel::ODBCTableList($connection, $qualifier, $owner, $table, $type);

Runs the catalog's table list, restricted by the non-empty arguments (SQL
patterns; C<$type> a list such as "'TABLE','VIEW'"). The result is read
with L</ODBCFetch> like that of a statement; the column names are returned
in upper case.

=head2 ODBCDataSources

    ($err, $name, $description, ...) = Tavrel::ODBCDataSources();

Every data source the driver manager knows, as name and description pairs.
(911, "No such ODBC connection.") when there is none.

=head2 ODBCDrivers

    ($err, $description, $attributes, ...) = Tavrel::ODBCDrivers();

Every installed driver, with its attributes joined as C<KEY=value;KEY=value;>.

=head2 ODBCGetError

    ($err, $text) = Tavrel::ODBCGetError($connection);

The connection's last error number and text (0 and "" when there is none,
or a driver's informational message with 0). Reading does not clear it.
Without an argument it reads connection 0.

=head2 ODBCCleanError

    ($zero, $zero) = Tavrel::ODBCCleanError($connection);

Clears the connection's error (connection 0's for 0 or an unknown number)
and returns (0, 0).

=head2 constant

    $value = Tavrel::constant('SQL_COLUMN_TYPE', 0);

The value of an ODBC constant by its exact name, with C<$!> 0; an unknown
name gives 0 with C<$!> set to EINVAL. Called with other than two
arguments it dies with "Usage: Tavrel::Constant(name, arg)". The names:
SQL_CLOSE, SQL_DROP, SQL_ERROR, SQL_INVALID_HANDLE, SQL_NO_DATA_FOUND,
SQL_UNBIND, SQL_RESET_PARAMS, SQL_SUCCESS, SQL_SUCCESS_WITH_INFO,
SQL_COLUMN_COUNT, SQL_COLUMN_NAME, SQL_COLUMN_TYPE, SQL_COLUMN_LENGTH,
SQL_COLUMN_PRECISION, SQL_COLUMN_SCALE, SQL_COLUMN_DISPLAY_SIZE,
SQL_COLUMN_NULLABLE, SQL_COLUMN_UNSIGNED, SQL_COLUMN_MONEY,
SQL_COLUMN_UPDATABLE, SQL_COLUMN_AUTO_INCREMENT, SQL_COLUMN_CASE_SENSITIVE,
SQL_COLUMN_SEARCHABLE, SQL_COLUMN_TYPE_NAME, SQL_COLUMN_TABLE_NAME,
SQL_COLUMN_OWNER_NAME, SQL_COLUMN_QUALIFIER_NAME, SQL_COLUMN_LABEL,
SQL_COLATT_OPT_MAX, SQL_COLUMN_DRIVER_START, SQL_ATTR_READONLY,
SQL_ATTR_WRITE, SQL_ATTR_READWRITE_UNKNOWN, SQL_UNSEARCHABLE,
SQL_LIKE_ONLY, SQL_ALL_EXCEPT_LIKE, SQL_SEARCHABLE.

=head2 Info

    ($name, $version, $date, $author, $build_date, $build_time, $credits) = Tavrel::Info();

Seven texts: the module's name, version "v960528", release date
"May 28 1996", author, the date and time the module was built ("Mmm dd
yyyy", "hh:mm:ss") and two lines of credits. All but the build date and
time are fixed: they are the same in every release (see L</VERSIONS>).

=head1 USAGE ERRORS

Called with the wrong number of arguments, every subroutine but
C<constant> returns (999, its usage text) and does nothing else.

=head1 VERSIONS

Apart from the build date and time, the texts L</Info> returns are fixed:
they do not change from one release to the next. C<$Tavrel::VERSION> numbers the releases of the distribution
(this is 0.04); it is the number a CPAN client, C<use Tavrel 0.04;> and the
F<Changes> file go by.

=head1 VERSION

This document describes Tavrel version 0.04.

=head1 AUTHOR

The Tavrel developers.

=head1 LICENSE

This library is free software; you can redistribute it and/or modify it
under the same terms as Perl 5 itself: either the GNU General Public
License as published by the Free Software Foundation, version 1 or (at
your option) any later version, or the Artistic License 1.0. See the file
F<LICENSE> in the distribution.

=head1 SEE ALSO

The unixODBC driver manager's documentation for setting up drivers and
data sources (F<odbcinst.ini>, F<odbc.ini>); L<Tavrel::DB/DRIVER MANAGERS>
for a build against iODBC.

=cut
