package Tavrel::DB;

use strict;
use warnings;

use Tavrel ();
use Tavrel::DB::Error ();
use Tavrel::DB::Result ();
use Tavrel::DB::Statement ();
use Tavrel::DB::Transaction ();
use Scalar::Util ();
use Hash::Util::FieldHash ();
use overload ();
use Time::HiRes ();

our $VERSION = '0.04';

my %DEFAULTS = (
    user => undef, password => undef, autocommit => 1, query_timeout => 0,
    login_timeout => 20, utf8 => 1, max_value_bytes => undef, fetch => 'auto',
    statement_cache => 32, typed => 1,
);

# Characters that make a source a full connection string, as for
# Tavrel::ODBCConnect.
my $CONNECTION_STRING = qr/[\[\]{}(),;?*=!@]/;

# A value in braces, with "}" doubled inside, reaches the driver as it is:
# unbraced, some drivers decode it (psqlODBC reads %XX and + in a
# password). The user name goes in braces only where the grammar needs them
# (";", a leading "{", blanks at either end): psqlODBC keeps the braces of
# a user name as part of it.
sub _braced { return '{' . ($_[0] =~ s/}/}}/gr) . '}' }

sub _login {
    my ($user, $password) = @_;
    my $text = '';
    if (defined $user) {
        $user = _braced($user) if $user =~ /;|\A\{|\A\s|\s\z/;
        $text .= "UID=$user;";
    }
    $text .= 'PWD=' . _braced($password) . ';' if defined $password;
    return $text;
}

my %CLUSTER_DEFAULTS = (role => 'any', shuffle => 0, reconnect => 0, servers => undef);
my %ROLES = map { $_ => 1 } qw(any primary standby);

# What each connection that was opened through a list of servers, with a
# role or to reconnect needs to open itself again, by object address.
my %again;

sub connect {
    my ($class, $source, %opt) = @_;
    for my $key (keys %opt) {
        next if exists $DEFAULTS{$key} || exists $CLUSTER_DEFAULTS{$key};
        Tavrel::DB::Error->_throw('HY000', "unknown connect option '$key'", 'connect');
    }
    my %cluster = map { $_ => delete $opt{$_} // $CLUSTER_DEFAULTS{$_} } keys %CLUSTER_DEFAULTS;
    %opt = (%DEFAULTS, %opt);
    Tavrel::DB::Error->_throw('HY000', "role must be one of any, primary and standby", 'connect')
        unless defined $cluster{role} && $ROLES{ $cluster{role} };
    my @texts = _candidates($source, $cluster{servers});
    # One server, any role, no reconnect: the plain connect, as it always was.
    if (@texts == 1 && $cluster{role} eq 'any' && !$cluster{reconnect}) {
        return $class->_open($texts[0]{text} . _login($opt{user}, $opt{password}), \%opt, $class);
    }
    my $plan = { texts => \@texts, opt => \%opt, %cluster,
                 class => $cluster{reconnect} ? 'Tavrel::DB::Reconnecting' : $class };
    my $db = _open_first($plan);
    $again{ Scalar::Util::refaddr($db) } = $plan if $cluster{reconnect};
    return $db;
}

sub _open {
    my ($class, $text, $opt, $bless, $autocommit) = @_;
    return $class->_connect($text, $opt->{login_timeout} // 20, $opt->{query_timeout} // 0,
        ($autocommit // $opt->{autocommit}) ? 1 : 0, $opt->{utf8} ? 1 : 0,
        $opt->{max_value_bytes}, $opt->{fetch} // 'auto', $bless,
        $opt->{statement_cache} // 32, ($opt->{typed} // 1) ? 1 : 0);
}

# The connection strings to try, each with a label for the errors: one
# source, a list of them, or one source with a list of servers ("host" or
# "host:port") put in place of its Server (Servername) and Port.
sub _candidates {
    my ($source, $servers) = @_;
    my @sources = ref $source eq 'ARRAY' ? @$source : ($source);
    Tavrel::DB::Error->_throw('HY000', 'connect needs at least one server', 'connect')
        unless @sources;
    if (defined $servers) {
        Tavrel::DB::Error->_throw('HY000', 'servers must be a list of host or host:port', 'connect')
            unless ref $servers eq 'ARRAY' && @$servers && @sources == 1;
        my $base = _text($sources[0]);
        @sources = map {
            my ($host, $port) = /\A(.*?)(?::(\d+))?\z/;
            (my $text = $base) =~ s/(?:\A|(?<=;))\s*(?:Server|Servername)\s*=[^;]*;//gi;
            $text =~ s/(?:\A|(?<=;))\s*Port\s*=[^;]*;//gi if defined $port;
            $text .= "Server=$host;" . (defined $port ? "Port=$port;" : '');
            \$text;
        } @$servers;
    }
    my $place = 0;
    return map {
        ++$place;
        my $text = ref $_ eq 'SCALAR' ? $$_ : _text($_);
        my ($host) = $text =~ /(?:\A|;)\s*(?:Server|Servername)\s*=\s*([^;]*)/i;
        my ($port) = $text =~ /(?:\A|;)\s*Port\s*=\s*([^;]*)/i;
        my ($dsn) = $text =~ /(?:\A|;)\s*DSN\s*=\s*([^;]*)/i;
        my $label = defined $host ? $host . (defined $port ? ":$port" : '')
                  : defined $dsn  ? "DSN $dsn" : "server $place";
        { text => $text, label => $label };
    } @sources;
}

sub _text {
    my ($source) = @_;
    $source //= '';
    my $text = $source =~ $CONNECTION_STRING ? $source : "DSN=$source;";
    $text .= ';' if length $text && $text !~ /;\s*\z/;
    return $text;
}

# Opens the first server of the plan that answers in the role asked for;
# else dies with the records of every attempt.
sub _open_first {
    my ($plan) = @_;
    my @order = @{ $plan->{texts} };
    if ($plan->{shuffle}) {
        for (my $i = @order - 1; $i > 0; --$i) {
            my $j = int rand($i + 1);
            @order[$i, $j] = @order[$j, $i];
        }
    }
    my $opt = $plan->{opt};
    my $login = _login($opt->{user}, $opt->{password});
    my (@records, @said);
    for my $c (@order) {
        my $db;
        my $ok = eval {
            # The role is asked with autocommit on: no transaction is left
            # open by the question.
            $db = Tavrel::DB->_open($c->{text} . $login, $opt, $plan->{class},
                $plan->{role} eq 'any' ? undef : 1);
            1;
        };
        if ($ok && $plan->{role} ne 'any') {
            my ($role, $why) = eval { _role_of($db) };
            if (!defined $role) {
                $ok = 0;
                $@ ||= "the role could not be read";
            } elsif ($role ne $plan->{role}) {
                $ok = 0;
                $@ = "it is not a $plan->{role} ($why)";
            } elsif (!$opt->{autocommit}) {
                $ok = eval { $db->autocommit(0); 1 };
            }
            if (!$ok) {
                my $e = $@;
                $db->disconnect if $db;
                undef $db;
                $@ = $e;
            }
        }
        return $db if $ok;
        my $e = $@;
        if (ref $e && eval { $e->isa('Tavrel::DB::Error') }) {
            push @records, map { bless { %$_, server => $c->{label} }, ref $_ } @{ $e->records };
            push @said, "$c->{label}: " . $e->message . " [state " . $e->state . "]";
        } else {
            (my $text = "$e") =~ s/\s+\z//;
            my $r = bless { state => '08001', native => 0, message => $text, call => 'connect',
                            server => $c->{label} }, 'Tavrel::DB::Error';
            push @records, $r;
            push @said, "$c->{label}: $text";
        }
    }
    my $what = $plan->{role} eq 'any' ? 'answered' : "answered as $plan->{role}";
    my %states = map { $_->{state} => 1 } grep { $_->{state} ne '00000' } @records;
    my $state = keys %states == 1 ? (keys %states)[0] : '08001';
    my $error = bless { state => $state, native => 0, call => 'connect',
        message => 'no server of ' . scalar(@order) . " $what: " . join('; ', @said),
        records => \@records }, 'Tavrel::DB::Error';
    $error->_locate;
    die $error;
}

# (role, why) of a connected server: primary where it takes writes
# (PostgreSQL not in recovery; a Galera node synced and ready; another
# MariaDB server not read-only), standby where it serves reads only, none
# for a Galera node that is neither.
sub _role_of {
    my ($db) = @_;
    my $version = eval { $db->query('SELECT version()')->array->[0] };
    return ('primary', 'a server without version(): one of its own') unless defined $version;
    if ($version =~ /PostgreSQL/) {
        my $recovering = $db->query('SELECT pg_is_in_recovery()')->array->[0];
        return $recovering =~ /\A(?:1|t|true)\z/i
            ? ('standby', 'pg_is_in_recovery() is true')
            : ('primary', 'pg_is_in_recovery() is false');
    }
    my %status = map { lc $_->[0] => $_->[1] } @{ $db->query(
        "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state', 'wsrep_ready', "
        . "'wsrep_local_state_comment')")->arrays };
    if (exists $status{wsrep_local_state}) {
        my $synced = $status{wsrep_local_state} eq '4' && uc($status{wsrep_ready} // '') eq 'ON';
        return $synced ? ('primary', 'a Galera node synced and ready')
             : ('none', 'a Galera node in state ' . ($status{wsrep_local_state_comment} // '?')
                . ', wsrep_ready ' . ($status{wsrep_ready} // '?'));
    }
    my $ro = $db->query('SELECT @@read_only')->array->[0];
    return $ro ? ('standby', 'read_only is on') : ('primary', 'read_only is off');
}

# Runs a block in a transaction and commits it; a transaction the database
# wants run again (a serialization failure, a deadlock, a certification
# conflict) is rolled back and run again, at most `retries` times.
my %TXN_DEFAULTS = (retries => 0, wait => 0.01, max_wait => 1);

sub txn {
    my ($self, $code, %opt) = @_;
    Tavrel::DB::Error->_throw('HY000', 'txn takes a code reference and options', 'txn')
        unless ref $code eq 'CODE';
    for my $key (sort keys %opt) {
        next if exists $TXN_DEFAULTS{$key};
        Tavrel::DB::Error->_throw('HY000', "unknown txn option '$key'", 'txn');
    }
    %opt = (%TXN_DEFAULTS, %opt);
    for my $key (sort keys %TXN_DEFAULTS) {
        my $v = $opt{$key};
        Tavrel::DB::Error->_throw('HY000', "txn option $key must be a number, 0 or more", 'txn')
            unless defined $v && !ref $v && $v =~ /\A\d+(?:\.\d*)?(?:[eE][-+]?\d+)?\z|\A\.\d+\z/;
    }
    my $want = wantarray;
    for (my $attempt = 0; ; ++$attempt) {
        my @result;
        my $ok = eval {
            $self->begin;
            if ($want) { @result = $code->($self) }
            elsif (defined $want) { $result[0] = $code->($self) }
            else { $code->($self) }
            $self->commit;
            1;
        };
        return $want ? @result : $result[0] if $ok;
        my $e = $@;
        # Whether the commit reached the server is not known: never again.
        die $e if _is_error($e) && $e->state eq '08007';
        { local $@; eval { $self->rollback } }
        die $e unless $attempt < $opt{retries} && $self->_must_run_again($e);
        my $wait = $opt{wait} * 2**$attempt;
        $wait = $opt{max_wait} if $wait > $opt{max_wait};
        Time::HiRes::sleep($wait * (0.5 + rand)) if $wait > 0;
    }
}

sub _is_error { ref $_[0] && eval { $_[0]->isa('Tavrel::DB::Error') } }

# The states of "run the transaction again": 40001 (a serialization failure;
# MariaDB's deadlock and Galera's certification conflict, native 1213),
# 40P01 (PostgreSQL's deadlock), 40000 (a transaction the server ended
# before). A reconnecting connection also runs again a transaction whose
# link broke before its commit: it cannot have committed.
sub _must_run_again {
    my ($self, $e) = @_;
    return 0 unless _is_error($e);
    for my $r (@{ $e->records }) {
        my $state = $r->state // '';
        return 1 if $state eq '40001' || $state eq '40P01' || $state eq '40000';
        return 1 if ($r->native // 0) == 1213;
    }
    return 1 if $e->state eq '08S01' && $self->isa('Tavrel::DB::Reconnecting');
    return 0;
}

# A guard over a new transaction: see Tavrel::DB::Transaction.
sub transaction {
    my ($self) = @_;
    return Tavrel::DB::Transaction->_new($self, $self->_transaction);
}

# A text as an SQL literal. Quotes are doubled. A backslash is an escape
# in PostgreSQL's E'' strings whatever standard_conforming_strings says,
# so texts holding one go in that form there; MariaDB reads backslashes as
# escapes unless the session's sql_mode holds NO_BACKSLASH_ESCAPES, asked
# for each such text (a script may change the mode at any time).
sub quote {
    my ($self, $text) = @_;
    return 'NULL' unless defined $text;
    if (ref $text && !(Scalar::Util::blessed($text) && overload::Method($text, '""'))) {
        Tavrel::DB::Error->_throw('HY000',
            'quote takes a text, not a reference (' . ref($text) . ')', 'quote');
    }
    my $literal = "$text" =~ s/'/''/gr;
    return "'$literal'" if $literal !~ /\\/;
    my $dbms = $self->info('dbms_name');
    if ($dbms eq 'PostgreSQL') {
        return "E'" . ($literal =~ s/\\/\\\\/gr) . "'";
    }
    if ($dbms =~ /\A(?:MariaDB|MySQL)\z/) {
        my $mode = $self->query('SELECT @@SESSION.sql_mode')->array->[0] // '';
        $literal =~ s/\\/\\\\/g if $mode !~ /\bNO_BACKSLASH_ESCAPES\b/i;
    }
    return "'$literal'";
}

# A name (or the parts of a qualified one, joined by ".") in the driver's
# identifier quotes, the quote character doubled inside; a driver without
# them (a blank) gets the names as they are.
sub quote_identifier {
    my ($self, @parts) = @_;
    Tavrel::DB::Error->_throw('HY000', 'usage: $db->quote_identifier($name, ...)',
        'quote_identifier') if !@parts || grep { !defined || ref } @parts;
    my $q = $self->info('identifier_quote_char');
    return join '.', @parts if $q eq '' || $q eq ' ';
    return join '.', map { $q . (s/\Q$q\E/$q$q/gr) . $q } @parts;
}

# The driver manager's lists as class methods; in scalar context, how many.
sub drivers { my @list = $_[0]->_drivers; return @list }
sub data_sources { my @list = $_[0]->_data_sources; return @list }

# Opens the connection of a reconnecting object again, through its list of
# servers: the object goes on over the new one.
sub _reconnect {
    my ($self) = @_;
    my $plan = $again{ Scalar::Util::refaddr($self) }
        or Tavrel::DB::Error->_throw('HY000', 'this connection cannot reconnect', 'reconnect');
    my $fresh = _open_first($plan);
    $self->_take($fresh);
    return 1;
}

package Tavrel::DB::Reconnecting;

# A connection opened with reconnect => 1: before each call, a link found
# broken outside a transaction is opened again through the server list. A
# link lost inside a transaction is left to fail, saying so, until the
# script rolls back; that rollback reconnects.
our @ISA = ('Tavrel::DB');

# Opens the link again when it was found broken outside a transaction.
sub _revive {
    my ($lost, $inTransaction) = $_[0]->_link;
    $_[0]->_reconnect if $lost && !$inTransaction;
}

for my $name (qw(do query tables columns primary_keys foreign_keys indexes type_info
    info begin commit autocommit _transaction)) {
    my $plain = Tavrel::DB->can($name) or die "Tavrel::DB has no method $name\n";
    no strict 'refs';
    *{$name} = sub {
        $_[0]->_revive;
        goto &$plain;
    };
}

# The connection of each of its statements, held weakly: a statement whose
# connection is gone runs as any (and dies on a lost link).
Hash::Util::FieldHash::fieldhash(my %owner);

# Its statements are of Tavrel::DB::Reconnecting::Statement.
sub prepare {
    my ($self) = @_;
    $self->_revive;
    my $st = &_prepare;
    Scalar::Util::weaken($owner{$st} = $self);
    return $st;
}

package Tavrel::DB::Reconnecting::Statement;

# A statement of a reconnecting connection: before it runs (or has its
# types or time-out set), its connection opens the link again as before
# its own calls; the statement then follows it there, prepared again
# (Tavrel::DB::Statement's follow).
our @ISA = ('Tavrel::DB::Statement');

for my $name (qw(execute execute_many types timeout)) {
    my $plain = Tavrel::DB::Statement->can($name)
        or die "Tavrel::DB::Statement has no method $name\n";
    no strict 'refs';
    *{$name} = sub {
        if (my $db = $owner{ $_[0] }) { $db->_revive }
        goto &$plain;
    };
}

package Tavrel::DB::Reconnecting;

sub rollback {
    my ($lost) = $_[0]->_link;
    # The server has dropped the transaction with the link.
    return $_[0]->_reconnect if $lost;
    goto &Tavrel::DB::rollback;
}

sub DESTROY { delete $again{ Scalar::Util::refaddr($_[0]) } }

package Tavrel::DB;

1;

__END__

=head1 NAME

Tavrel::DB - objects over ODBC connections: placeholders, rows as arrays
and hashes, errors as exceptions

=head1 SYNOPSIS

    use Tavrel::DB;
    use File::Temp qw(tempdir);

    my $file = tempdir(CLEANUP => 1) . '/demo.db';
    my $db = Tavrel::DB->connect("Driver=SQLite3;Database=$file;");

    $db->do('CREATE TABLE people (id INTEGER, name VARCHAR(40))');
    my $insert = $db->prepare('INSERT INTO people VALUES (?, ?)');
    $insert->execute($_, "person $_") for 1 .. 3;

    my $res = $db->query('SELECT id, name FROM people WHERE id > ?', 1);
    while (my $row = $res->array) {
        print "$row->[0]: $row->[1]\n";
    }

    my $ok = eval { $db->do('SELECT * FROM no_such_table'); 1 };
    print "failed: ", $@->state, "\n" unless $ok;   # an error object
    $db->disconnect;

=head1 DESCRIPTION

Tavrel::DB is the object interface of L<Tavrel>. A C<Tavrel::DB> object is
one connection; L</prepare> makes L<Tavrel::DB::Statement> objects, and
L</query> and L<Tavrel::DB::Statement/execute> give
L<Tavrel::DB::Result> objects. Every failure dies with a
L<Tavrel::DB::Error> object, which carries the SQLSTATE and every
diagnostic record of the driver.

Values go to the database through C<?> placeholders, never spliced into
the SQL text: C<undef> is NULL; a number Perl holds as an integer (and not
also as a string) goes as a 64-bit integer; one it holds as a float only
goes as its shortest decimal text that reads back as the same double
(19.99 as C<19.99>, C<0.1 + 0.2> as C<0.30000000000000004>), which the
driver converts to the column's type, so a NUMERIC column gets those
digits, a text column that text and a DOUBLE column the same double
(infinities and NaN go as doubles); everything else as text with its exact
length. Values marked
with L</binary> go as bytes. Values come back whole however long they are
(up to L</max_value_bytes>), NULL as C<undef>, binary columns as bytes;
integer columns (BIT and BOOLEAN where the driver describes them so) as
Perl integers, REAL, FLOAT and DOUBLE columns as Perl numbers,
DECIMAL and NUMERIC as their exact texts, dates and times as ISO texts
(see L</typed> and L</"BACK ENDS">).

Every argument of a call is read once, in order, before the call uses any
of them: a tied scalar's FETCH runs once, and an object whose class
overloads C<""> (or C<0+>) is converted once and goes as that text. What
such code does to another argument (say, assign a new string to a variable
passed earlier) does not change what the call was given. Any other
reference as a value (an array, hash, code or glob reference, an object
without such overloading) dies with state HY000 naming the value's place
("value 2 is a reference (ARRAY) without string conversion"); it would
otherwise go as its address, C<ARRAY(0x...)>.

A NUL byte in an SQL text or in a L</tables> option dies with state 22021
naming the argument, before anything runs: drivers read such texts only up
to the NUL, and would run a shorter statement (C<"DELETE FROM t\0 WHERE
..."> deleting every row). A text value holding a NUL byte goes whole where
the driver keeps it whole; where it would not, it dies with state 22021
naming the value and L</binary>, the way to send such bytes. Which it is
the connection finds out itself, the first time such a value is to be
sent, by sending C<"a\0b"> through C<SELECT ?> and reading it back (see
L</BACK ENDS>).

Each statement and each query has its own ODBC statement handle, so
several results can be open on one connection at the same time. A result
not read to its end is closed when its statement runs again or when the
object goes away.

Objects belong to the process and the interpreter (thread) that made them.
A copy inherited by a forked child or by a new thread dies with state
HY000 when it is used, and its going away there closes nothing of the
original's.

Connections of different threads work at the same time, connects too: a
connect waiting for a slow or silent server holds no other thread's
connect or statement. Only the first connect through each driver in the
process (as the connection string names it with DRIVER, DSN or FILEDSN)
runs alone, with the other first connects waiting for it: it loads the
driver, which sets up its process-wide state then. Connect once through
each driver before many threads connect at the same time.

Connections opened here use an ODBC 3 environment, so errors carry ODBC 3
states (42S02, HY000, HYT00, ...).

=head1 METHODS

=head2 connect

    my $db = Tavrel::DB->connect($source, %options);

    my $db = Tavrel::DB->connect('Driver=SQLite3;Database=/tmp/demo.db;');
    my $pg = Tavrel::DB->connect(
        'Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=5432;Database=app;',
        user => 'app', password => $secret);
    my $ma = Tavrel::DB->connect(
        'Driver={MariaDB Unicode};Server=127.0.0.1;Port=3306;Database=app;',
        user => 'app', password => $secret);
    my $by_name = Tavrel::DB->connect('reports');    # a data source in odbc.ini

Opens a connection. C<$source> is read as L<Tavrel/ODBCConnect> reads it:
a full connection string when it holds any of C<[]{}(),;?*=!@>, else a
data source name. C<Driver=> names a driver as the driver manager's
F<odbcinst.ini> lists it (see L</"DRIVERS AND DATA SOURCES">).
C<$source> may also be a list of them (an array reference): the servers
are tried in order (see L</"FAILOVER, ROLES AND RETRY">). Options:

=over

=item user, password

Appended as C<UID=> and C<PWD=>. The password always goes in braces
(C<PWD={...}>, a C<}> in it doubled), so that every character reaches the
driver as it is: unbraced, psqlODBC would decode C<%XX> and C<+> in it. The
user name goes in braces only where the connection string's grammar needs
them (a C<;>, a leading C<{>, or blanks at either end): psqlODBC takes
the braces of a user name as part of the name, so on PostgreSQL a user
name that needs them cannot log in this way (MariaDB's driver reads it
right). The password is never kept, and is masked as C<***> in any error
or warning text, however it was written.

=item autocommit

1 (default): every statement commits on its own. 0: statements run in a
transaction until L</commit> or L</rollback>; a new one starts at once, so
L</begin> and L</transaction> die (25001) while autocommit is off.

=item query_timeout

Seconds a statement may run, fractions honoured (C<0.5> is half a
second); 0, the default, means no limit. Every statement of the connection
starts with it, L<Tavrel::DB::Statement/timeout> changes it for one. A
negative or non-numeric value dies with state HY000. How it is enforced,
and the grace after it: L</TIME-OUTS>.

=item login_timeout

Seconds to wait for the connection (default 20), fractions honoured; 0
waits as long as the driver does. A negative or non-numeric value dies
with state HY000. A server that accepts the connection and never answers
is given up one second (the grace) after it: the connect then dies with
state HYT00 (see L</TIME-OUTS>).

=item utf8

1 (default): SQL texts and values are sent as UTF-8, whether Perl holds
them as characters or as bytes; texts and column names come back as
characters when they are valid UTF-8, else as bytes. 0: bytes in, bytes
out; a value holding characters above 0xFF then dies with state 22018.
Binary columns are always bytes.

=item max_value_bytes

The longest value a row may hold, in bytes (default: no limit). A longer
value dies with state 01004; it is never cut silently.

=item fetch

How rows are read from the driver, a tuning and diagnostic knob; every
choice returns the same values. C<auto> (the default) binds each column
to a buffer sized from its described type and size (long columns and
those of unknown size are read with SQLGetData) and reads blocks of up to
256 rows at a time where every value can be read whole inside a block:
on PostgreSQL a value longer than its buffer is read again in place; on
SQLite, whose declared sizes do not limit what a column holds, the row is
fetched again alone, which its driver allows while it holds the whole
result (its default; with C<StepAPI=1> it steps through the result and
rows are fetched one at a time); on MariaDB blocks are used when no value
can be longer than its buffer, else one row per fetch. C<blocks> uses
blocks whatever the columns are (where the driver cannot read a value
again inside a block, one longer than its buffer dies with state HY000
instead of being cut; on SQLite the statements then ask for a static
cursor); C<rows> binds the columns but fetches one row at a time;
C<getdata> binds nothing and reads every value with SQLGetData. The block
buffers of a result take at most 4 MB whatever the width of its rows.
L<Tavrel::DB::Result/strategy> tells which way a result is read.

=item servers

A list of servers, C<"host"> or C<"host:port">, for one C<$source>: each
is tried with that connection string, its C<Server> (C<Servername>) and,
when given, C<Port> replaced.

=item shuffle

1: the servers are tried in a random order, to spread connections over
them. 0 (default): in the order given.

=item role

C<any> (default): the first server that answers. C<primary>: the first
that takes writes; C<standby>: the first that serves reads only. See
L</"FAILOVER, ROLES AND RETRY"> for how each is recognised.

=item reconnect

1: a connection found broken is opened again through the same servers on
the next call outside a transaction (L</"FAILOVER, ROLES AND RETRY">).
0 (default): it stays lost.

=item typed

1 (default): values come back with their types. Integer columns (BIT,
TINYINT, SMALLINT, INTEGER, BIGINT) are read as 64-bit integers and
come back as Perl integers (a JSON encoder writes C<42>, not C<"42">);
REAL, FLOAT and DOUBLE columns are read as binary doubles and come back
as Perl numbers; DECIMAL and NUMERIC stay exact texts, dates and times
ISO texts (C<2024-02-29>, C<2024-02-29 23:59:58>), NULL C<undef>, binary
columns bytes, everything else text. An unsigned BIGINT (MariaDB) is
read as text, so a value above 2**63 stays exact; one that fits comes
back as an integer. Where the driver does not hold a column to its
declared type (SQLite) integer and floating-point columns are read as
text, and only a text that is wholly a number becomes one: C<'abc'> or
C<1.5> in an INTEGER column come back as those texts, never as 0 or 1.
Every row shape (L<array|Tavrel::DB::Result/array>, C<hash>, C<arrays>,
C<hashes>, C<bind> and C<fetch>) gives the same. 0: every value as text,
as the flat interface gives them.

    my $db = Tavrel::DB->connect($source);              # typed
    my $texts = Tavrel::DB->connect($source, typed => 0);

=item statement_cache

How many statements L</do> and L</query> keep prepared for their texts
(default 32; 0 keeps none). A text with placeholders (or values) run
again on the connection is executed without being prepared again, which
spares the driver and the server a preparation (a round trip on
PostgreSQL and MariaDB). The least recently used statement goes when
the count is reached; a statement whose result is still open is not used
for a second result at the same time (another is prepared for it, and
kept too). Texts without placeholders and values run directly and are
not kept. Statements the server no longer knows, or whose tables
changed, are prepared again as needed: after a statement of this
connection that alters, creates, drops, renames or truncates a table
(or, on PostgreSQL, runs DEALLOCATE or DISCARD), run by L</do>,
L</query>, or a prepared statement's L<Tavrel::DB::Statement/execute> or
L<Tavrel::DB::Statement/execute_many>,
every statement prepared before it, kept or made with L</prepare>, is
prepared again at its next use; and an execution failing because the
server dropped the prepared statement (state 26000) or the result's
columns changed under it (PostgreSQL's "cached plan must not change
result type", SQLite's "broken result set", MariaDB's column count
message) prepares the text again and runs it once more. The same holds
for a statement made with L</prepare>. Each kept statement holds a
statement handle, and on PostgreSQL and MariaDB a prepared statement on
the server, until it goes or the connection is closed.

=back

=head2 adopt

    my ($number) = Tavrel::ODBCConnect('Driver=SQLite3;Database=/tmp/demo.db;');
    my $db = Tavrel::DB->adopt($number);
    print $db->query('SELECT 1')->array->[0], "\n";

An object over an open connection of the flat interface. Its statements are
further statement handles on that connection; the flat operations on the
number work as before, and never at the same time as the object's. The
object going away, or its L</disconnect>, leaves the number open;
C<Tavrel::ODBCDisconnect($number)> makes the object die with state 08003.
Adopted connections keep their ODBC 2 environment, so their errors carry
the older states (S0002, S1000). An unknown number dies with state 08003.

=head2 do

    my $count = $db->do('UPDATE people SET name = ? WHERE id = ?', 'Ada', 1);

Runs a statement with values for its placeholders and returns the number
of rows it changed (-1 when the driver cannot tell, 0 when none matched).
For a batch of several statements the count is the first one's; the rest
of the batch is read through, and a later statement that fails makes the
call die.

=head2 query

    my $res = $db->query('SELECT id, name FROM people WHERE id > ?', 0);
    print join(', ', $res->columns), "\n";

Runs a statement and returns its L<Tavrel::DB::Result>.

A text that may hold placeholders (any C<?>) is prepared first, so that a
wrong number of values dies with state 07002 before anything runs; other
texts, batches included, run directly. The prepared statement is kept
for the next call with the same text (see L</statement_cache>), which
then only executes it.

=head2 prepare

    my $st = $db->prepare('INSERT INTO people VALUES (?, ?)');
    $st->execute(4, 'Dee');

Prepares a statement once for many executions: a
L<Tavrel::DB::Statement>. Its L<Tavrel::DB::Statement/execute_many> sends
many rows at once (ODBC parameter arrays in chunks, one transaction with
autocommit on), and L<Tavrel::DB::Statement/types> declares the
placeholders' types, so that rows read from one database go into another
unchanged:

    $insert->types($res->column_info);
    $insert->execute_many(sub { $res->array });

=head2 begin

    $db->begin;
    $db->do('DELETE FROM people WHERE id = ?', 4);
    $db->rollback;      # autocommit is on again

Starts a transaction: autocommit goes off until the next L</commit> or
L</rollback>, which turns it on again. Returns 1. Transactions do not
nest: with one open (begun, or autocommit off, where one always is)
C<begin> dies with state 25001 and the open one goes on untouched. For a
transaction that ends itself when its code dies, see L</transaction>.

=head2 commit

    $db->begin;
    $db->do('UPDATE people SET name = ? WHERE id = ?', 'Ada', 1);
    $db->commit or warn "nothing to commit\n";

Commits the transaction (SQLEndTran) and returns 1. With no transaction
open (autocommit on), nothing is sent to the server: it returns 0 and
L</warnings> holds one record of state 01000 saying so. Once the
connection to the server was lost (see L</"LOST CONNECTIONS">), commit
dies with state 08S01: it never reports work the server has dropped as
committed. When the link
breaks while the commit is on its way (or the commit is given up after
its time-out), or as autocommit goes back on after a transaction
L</begin> opened, commit dies with state 08007: the server may or may not
have committed. A commit the server refuses (a conflict found at commit)
leaves the transaction ended (see L</"FAILOVER, ROLES AND RETRY">):
L</rollback> before going on.

=head2 rollback

    $db->begin;
    $db->do('DELETE FROM people');
    $db->rollback;

Rolls the transaction back and returns 1; with none open, 0 and a
warning, as for L</commit>. It also ends a transaction the server ended
(state 40000). On a reconnecting connection whose link broke, it opens
the connection again: the server dropped the transaction with the link.

=head2 transaction

    my $ok = eval {
        my $tx = $db->transaction;
        $db->do('UPDATE people SET name = ? WHERE id = ?', 'Bea', 2);
        $db->do('INSERT INTO people VALUES (?, ?)', 5, 'Eve');
        $tx->commit;
        1;
    };
    warn "not changed: $@" unless $ok;    # rolled back, the die as it was

Begins a transaction (as L</begin>: one already open dies with 25001) and
returns its guard, a L<Tavrel::DB::Transaction>: C<< $tx->commit >>
commits it, C<< $tx->rollback >> rolls it back, and a guard that goes
away uncommitted rolls the transaction back, whether its block ends, a
C<die> leaves it (the die goes on as it was) or the program ends. A
forked child's copy of the guard does nothing: the parent's transaction
is never touched from the child. Without a guard the same is written
with L</begin>:

    eval {
        $db->begin;
        $db->do('UPDATE people SET name = ? WHERE id = ?', 'Bea', 2);
        $db->commit;
        1;
    } or do {
        my $error = $@;
        eval { $db->rollback };   # the connection may be lost
        die $error;
    };

=head2 txn

    my $total = $db->txn(sub {
        my ($db) = @_;
        my $v = $db->query('SELECT v FROM acct WHERE id = ? FOR UPDATE', 1)->array->[0];
        $db->do('UPDATE acct SET v = ? WHERE id = ?', $v + 1, 1);
        return $v + 1;
    }, retries => 5);

Runs the block in a transaction (L</begin>), with the connection as its
argument and in the caller's context, and commits it; returns what the
block returned. When the block or the commit dies, the transaction is
rolled back; when the database asked for the transaction to be run again
(see L</"FAILOVER, ROLES AND RETRY">), the block runs again after a short
random wait that grows each time, at most C<retries> times (default 0).
Any other error, and the last one when the retries are used up, dies at
once as it was. A commit whose outcome is unknown (state 08007) is never
run again. Options: C<retries>; C<wait>, the first wait in seconds
(default 0.01), doubled each time; C<max_wait>, the longest (default 1).
With a transaction already open (or autocommit off) it dies with 25001,
as L</begin> does.

=head2 autocommit

    $db->autocommit(0);
    print $db->autocommit ? "on\n" : "off\n";

With an argument, turns autocommit on or off (through the connection's
attribute, not SQL text); always returns the setting now in force (1 or 0).

=head2 tables

    my $res = $db->tables(table => 'PEOPLE%', type => 'TABLE');
    print $_->[2], "\n" for @{ $res->arrays };

The catalog's table list as a L<Tavrel::DB::Result>, whose columns are
those of SQLTables (catalog, schema, table name, type, remarks; the names
are the driver's). Options C<catalog>, C<schema>, C<table> (patterns with
C<%> and C<_> where the driver allows them) and C<type> (e.g. C<'TABLE'>,
C<'VIEW'>, C<"'TABLE','VIEW'">). The rules of L</"CATALOG OPTIONS"> hold.

=head2 columns

    my $res = $db->columns(table => 'people');
    for my $c (@{ $res->hashes }) {
        printf "%s %s%s\n", $c->{COLUMN_NAME}, $c->{TYPE_NAME},
            $c->{NULLABLE} ? '' : ' NOT NULL';
    }

The columns of the tables that match (SQLColumns), one row each, in the
order of the table's columns: C<TABLE_CAT>, C<TABLE_SCHEM>,
C<TABLE_NAME>, C<COLUMN_NAME>, C<DATA_TYPE> (the SQL type number),
C<TYPE_NAME>, C<COLUMN_SIZE>, C<BUFFER_LENGTH>, C<DECIMAL_DIGITS>,
C<NUM_PREC_RADIX>, C<NULLABLE> (0, 1, or 2 for unknown), C<REMARKS>,
C<COLUMN_DEF>, C<SQL_DATA_TYPE>, C<SQL_DATETIME_SUB>,
C<CHAR_OCTET_LENGTH>, C<ORDINAL_POSITION>, C<IS_NULLABLE>, and columns
of the driver's own after them (psqlODBC adds eight). Options C<catalog>,
C<schema>, C<table> and C<column>; the last three are patterns (C<%> any
text, C<_> one character, C<\> before either takes it as itself).

=head2 primary_keys

    my @key = map { $_->[3] } @{ $db->primary_keys(table => 'people')->arrays };

The columns of a table's primary key (SQLPrimaryKeys): C<TABLE_CAT>,
C<TABLE_SCHEM>, C<TABLE_NAME>, C<COLUMN_NAME>, C<KEY_SEQ> (its place in
the key, from 1), C<PK_NAME>. Options C<catalog>, C<schema>, C<table>,
plain names, not patterns. C<table> is needed: without it the call dies
with state HY009 before the driver is called.

=head2 foreign_keys

    my $res = $db->foreign_keys(fk_table => 'orders');   # what orders refers to
    my $refs = $db->foreign_keys(pk_table => 'people');  # what refers to people

Foreign keys (SQLForeignKeys), one row per column of each key:
C<PKTABLE_CAT>, C<PKTABLE_SCHEM>, C<PKTABLE_NAME>, C<PKCOLUMN_NAME> (the
key referred to), C<FKTABLE_CAT>, C<FKTABLE_SCHEM>, C<FKTABLE_NAME>,
C<FKCOLUMN_NAME> (the referring columns), C<KEY_SEQ>, C<UPDATE_RULE>,
C<DELETE_RULE>, C<FK_NAME>, C<PK_NAME>, C<DEFERRABILITY>. Options
C<pk_catalog>, C<pk_schema>, C<pk_table> (the table whose key is
referred to) and C<fk_catalog>, C<fk_schema>, C<fk_table> (the table
that refers), plain names; C<pk_table> alone lists the keys referring to
it, C<fk_table> alone the keys it holds, both the keys between the two;
without either the call dies with state HY009.
SQLite's driver leaves C<FK_NAME> and C<PK_NAME> undefined.

=head2 indexes

    my $res = $db->indexes(table => 'people', unique => 1);
    print "$_->{INDEX_NAME}: $_->{COLUMN_NAME}\n" for @{ $res->hashes };

The indexes of a table (SQLStatistics), one row per column of each:
C<TABLE_CAT>, C<TABLE_SCHEM>, C<TABLE_NAME>, C<NON_UNIQUE> (0 for a
unique index), C<INDEX_QUALIFIER>, C<INDEX_NAME>, C<TYPE> (3 for most
indexes; 0 is a row of the table's own statistics, with no index name,
which drivers may give first), C<ORDINAL_POSITION>, C<COLUMN_NAME>,
C<ASC_OR_DESC>, C<CARDINALITY>, C<PAGES>, C<FILTER_CONDITION>. Options
C<catalog>, C<schema>, C<table> (plain names, C<table> needed: without
it the call dies with state HY009) and
C<unique> (true: unique indexes only). The counts are those the driver
has at hand (SQL_QUICK): the table is never read to count them. The
primary key is among them (PostgreSQL names it C<TABLE_pkey>, MariaDB
C<PRIMARY>, SQLite's driver C<sqlite_autoindex_0>, also for an C<INTEGER
PRIMARY KEY>, which SQLite keeps as the row id).

=head2 type_info

    my @names = map { $_->{TYPE_NAME} } @{ $db->type_info(type => 4)->hashes };

The driver's data types (SQLGetTypeInfo), one row each: C<TYPE_NAME>,
C<DATA_TYPE>, C<COLUMN_SIZE>, C<LITERAL_PREFIX>, C<LITERAL_SUFFIX>,
C<CREATE_PARAMS>, C<NULLABLE>, C<CASE_SENSITIVE>, C<SEARCHABLE>,
C<UNSIGNED_ATTRIBUTE>, C<FIXED_PREC_SCALE>, C<AUTO_UNIQUE_VALUE>,
C<LOCAL_TYPE_NAME>, C<MINIMUM_SCALE>, C<MAXIMUM_SCALE>, C<SQL_DATA_TYPE>,
C<SQL_DATETIME_SUB>, C<NUM_PREC_RADIX>, C<INTERVAL_PRECISION>. Option
C<type>: an SQL type number (4 INTEGER, 12 VARCHAR, -9 WVARCHAR, 93
TIMESTAMP, ...; C<Tavrel::constant('SQL_INTEGER', 0)> gives them by
name) for the types the driver maps to it; without it every type. A
C<type> that is not a number dies with state HY000.

=head2 info

    printf "%s %s through %s %s\n", map { $db->info($_) }
        qw(dbms_name dbms_version driver_name driver_version);

One fact about the driver or the server (SQLGetInfo), by name. Texts come
back as texts (C<Y>/C<N> for the yes-or-no ones), the rest as numbers
(bit masks and codes as ODBC defines them). An unknown name dies with
state HY000 ("unknown info name 'dbms'"). The names:

    texts
      accessible_tables catalog_name catalog_name_separator catalog_term
      collation_sequence column_alias data_source_name
      data_source_read_only database_name dbms_name dbms_version
      describe_parameter driver_name driver_odbc_version driver_version
      identifier_quote_char keywords like_escape_clause multiple_results
      odbc_version order_by_columns_in_select procedure_term schema_term
      search_pattern_escape server_name special_characters table_term
      user_name
    16-bit numbers
      catalog_location concat_null_behavior correlation_name
      cursor_commit_behavior cursor_rollback_behavior group_by
      identifier_case max_catalog_name_len max_column_name_len
      max_columns_in_group_by max_columns_in_index max_columns_in_order_by
      max_columns_in_select max_columns_in_table max_concurrent_activities
      max_cursor_name_len max_driver_connections max_identifier_len
      max_schema_name_len max_table_name_len max_tables_in_select
      non_nullable_columns null_collation quoted_identifier_case
      txn_capable
    32-bit numbers
      batch_row_count batch_support catalog_usage default_txn_isolation
      getdata_extensions max_binary_literal_len max_char_literal_len
      max_index_size max_row_size max_statement_len numeric_functions
      odbc_interface_conformance oj_capabilities param_array_row_counts
      param_array_selects schema_usage scroll_options sql_conformance
      string_functions system_functions timedate_functions
      txn_isolation_option

Each is the ODBC information type of the same name in capitals, with
C<SQL_> in front, where the names differ: C<dbms_version> is
C<SQL_DBMS_VER>, C<driver_version> C<SQL_DRIVER_VER>,
C<driver_odbc_version> C<SQL_DRIVER_ODBC_VER>, C<odbc_version>
C<SQL_ODBC_VER> (the driver manager's), C<collation_sequence>
C<SQL_COLLATION_SEQ>, C<multiple_results> C<SQL_MULT_RESULT_SETS>. What
the three drivers say differs: C<dbms_name> is C<SQLite>, C<PostgreSQL>
or C<MariaDB>; C<identifier_quote_char> C<">, C<"> and C<`>; psqlODBC's
C<keywords> is empty; MariaDB's driver gives 0 for
C<default_txn_isolation>.

=head2 drivers

    for my $d (Tavrel::DB->drivers) {
        print "$d->{name}: $d->{attributes}{Driver}\n";
    }

The drivers the driver manager knows (SQLDrivers), a class method: one
hash per driver, C<name> (what C<Driver=> of a connection string takes)
and C<attributes> (the settings of its section of F<odbcinst.ini>, name
to value). In scalar context, how many. An empty list when there is none.
iODBC lists only the drivers its section C<[ODBC Drivers]> names, and
gives each its line there (C<SQLite3=Installed>) instead of its section's
settings: C<attributes> is then empty. See L</"DRIVERS AND DATA SOURCES">.

=head2 data_sources

    printf "%s (%s)\n", $_->{name}, $_->{driver} for Tavrel::DB->data_sources;

The data sources the driver manager knows (SQLDataSources), user and
system ones, a class method: one hash each, C<name> (what
L</connect> takes as its source) and C<driver> (the driver's name). In
scalar context, how many. iODBC lists only those its section C<[ODBC Data
Sources]> of F<odbc.ini> names (and connects to the others all the same).

=head2 CATALOG OPTIONS

The catalog's methods (L</tables>, L</columns>, L</primary_keys>,
L</foreign_keys>, L</indexes>, L</type_info>) take C<< name => value >>
pairs and share these rules: a missing or C<undef> option restricts
nothing; any option the method does not take dies with state HY000
("unknown columns option 'tabel'"), as for L</connect>, and so does an
odd number of arguments; a name holding a NUL byte dies with state
22021, and a reference (other than an object converting to a string)
with state HY000, before the driver is called. Where an option is a
pattern the driver reads C<%> and C<_> as wildcards, so a name holding
C<_> matches more than itself unless written C<\_> (the escape is
C<< $db->info('search_pattern_escape') >>); plain names are read as they
are. Names are matched as the database stores them: PostgreSQL folds
unquoted names to lower case, so C<table =E<gt> 'PEOPLE'> finds nothing
there for a table created as C<people>. Each result is a
L<Tavrel::DB::Result> with its own statement handle, read like any other;
the columns are named as the driver names them (upper case on all three
drivers). On PostgreSQL, a C<table> pattern of L</columns> also matches
the table's indexes, whose columns are then listed too (psqlODBC lists
every relation the pattern matches): give the plain name, or restrict the
result by C<TABLE_NAME>.

=head2 ping

    unless ($db->ping) {
        $db = Tavrel::DB->connect($source);    # the old one is of no more use
    }
    my $alive = $db->ping(0.5);                # a time-out of its own

Whether the server still answers: 1 or 0, never an error for a dead
link. It is 0 at once for a connection closed by L</disconnect> or known
to be lost (L</"LOST CONNECTIONS">). Where the driver can tell a broken
link from what it holds, it is asked first (SQL_ATTR_CONNECTION_DEAD:
MariaDB's driver sees at once a link the server closed, killed or
restarted or the session ended there; psqlODBC's answer only repeats a
failure it already met, and SQLite's driver has no link, so neither is
asked). Then C<SELECT 1> runs under the time-out given (seconds,
fractions honoured; default 2; 0 is no limit): the server answered, with
its row or with an error of its own (PostgreSQL refuses statements in a
failed transaction), gives 1; a broken link or the time-out gives 0. A
server that was stopped never answers: the ping is given up one second
(the grace, see L</TIME-OUTS>) after its time-out, so C<ping(1)> returns
0 within about two seconds, and the connection is lost from then on.
After a 0 the connection is lost (every later call dies with 08S01), or
its server was too slow for the time-out: connect again. L</warnings> are cleared; a time-out that is
not a number of seconds, 0 or more, dies with state HY000.

=head2 quote

    my $sql = 'SELECT * FROM people WHERE name = ' . $db->quote("O'Brien");

The text as an SQL string literal, for the rare SQL that cannot take a
C<?> placeholder (which is always the better way): in single quotes, a
quote inside doubled; C<undef> gives C<NULL> (unquoted), a number is
quoted as a text, an object that converts to a string gives its string,
any other reference dies with state HY000. Backslashes are taken care of
where the server reads them as escapes: on PostgreSQL a text holding a
backslash becomes an C<E'...'> literal with the backslash doubled, which
reads the same whatever C<standard_conforming_strings> says; on MariaDB
the backslash is doubled unless the session's C<sql_mode> holds
C<NO_BACKSLASH_ESCAPES> (asked of the server, for texts holding a
backslash only, each time: the mode may change); SQLite and standard SQL
read a backslash as itself. A literal cannot carry a NUL byte (an SQL
text holding one dies with state 22021): send such values as values.

=head2 quote_identifier

    my $name = $db->quote_identifier('order');           # "order", or `order` on MariaDB
    my $full = $db->quote_identifier('public', 'order');  # "public"."order"

A name in the driver's identifier quotes
(C<< $db->info('identifier_quote_char') >>: C<"> on SQLite and
PostgreSQL, C<`> on MariaDB), the quote character doubled inside, so that
reserved words and names with blanks, quotes or capitals can be used as
they are; several parts are quoted each and joined by C<.>. A driver
that has no identifier quotes (it answers a blank) gets the names as they
are. No name, or an undef or reference among them, dies with state
HY000.

=head2 warnings

    $db->autocommit(1);
    print "$_\n" for $db->warnings;

The informational messages (SQL_SUCCESS_WITH_INFO) of the last call on the
connection or on one of its statements or results, as
L<Tavrel::DB::Error> objects, one per diagnostic record, each message
whole (a PostgreSQL C<RAISE INFO> or C<NOTICE> of any length; psqlODBC
joins the notices of one call into one message, separated by C<;>). Past
the bound of L<Tavrel::DB::Error/dropped>, a last object of state 01000
says how many records were dropped. They are never thrown. A value read
from a row whose reading answers with information (a driver's note about
that value) counts: its messages are the warnings of the call that read
the row.

=head2 disconnect

    $db->disconnect;

Closes the connection and every statement of it; their objects then die
with state 08003 "connection is closed". Work not committed is rolled
back; with autocommit on, nothing is sent to end a transaction (no
SQLEndTran, so no ROLLBACK round trip on MariaDB). Calling it again does
nothing. An
object going away disconnects on its own, once its statements and results
are gone too.

=head2 binary

    $db->do('INSERT INTO files VALUES (?, ?)', 'logo.png', Tavrel::DB->binary($bytes));

Marks a value to go as bytes (SQL_C_BINARY, as VARBINARY or, when long,
LONGVARBINARY), NUL bytes and all; C<undef> stays NULL. It returns a
read-only copy of the value, blessed into C<Tavrel::DB::Binary>; an object
that converts to a string gives its string, any other reference dies with
state HY000. A value that holds characters above 0xFF dies with state
22018 when it is used. Only what C<binary> makes is read as bytes: anything
else blessed into C<Tavrel::DB::Binary> (or a class derived from it) dies
with state HY000 when used as a value.

=head1 DRIVERS AND DATA SOURCES

A connection string's C<Driver=> is a section name of the driver
manager's F<odbcinst.ini>, braced when it holds blanks. Debian's packages
install these:

    SQLite3                SQLite 3 (libsqliteodbc; "SQLite" is SQLite 2)
    PostgreSQL Unicode     psqlODBC, wide characters (odbc-postgresql)
    PostgreSQL ANSI        psqlODBC, bytes
    MariaDB Unicode        Connector/ODBC (odbc-mariadb)

The drivers and data sources the driver manager knows, from a script:

    my ($err, %drivers) = Tavrel::ODBCDrivers();       # name => "KEY=value;..."
    print "$_\n" for sort keys %drivers;
    my ($e, @pairs) = Tavrel::ODBCDataSources();       # name, description, ...
    my %sources = $e ? () : @pairs;                    # error 911 when there is none
    print "$_: $sources{$_}\n" for sort keys %sources;

or, as lists of hashes, with L</drivers> and L</data_sources>:

    print "$_->{name}\n" for Tavrel::DB->drivers;
    print "$_->{name}: $_->{driver}\n" for Tavrel::DB->data_sources;

and from a shell, with unixODBC's tools: C<odbcinst -q -d> (drivers),
C<odbcinst -q -s> (data sources), C<odbcinst -j> (which files it reads).
A data source (a section of F<odbc.ini> naming a C<Driver> and its
settings) is used by its name: C<< Tavrel::DB->connect('reports') >>.

=head1 FAILOVER, ROLES AND RETRY

    use Tavrel::DB;
    use File::Temp qw(tempdir);

    my $file = tempdir(CLEANUP => 1) . '/demo.db';
    # The first server cannot be reached: the second is used.
    my $db = Tavrel::DB->connect(
        ['Driver=NoSuchDriver;', "Driver=SQLite3;Database=$file;"],
        reconnect => 1, login_timeout => 5);
    $db->do('CREATE TABLE acct (id INTEGER PRIMARY KEY, v INTEGER)');
    $db->do('INSERT INTO acct VALUES (1, 0)');
    my $v = $db->txn(sub {
        my ($db) = @_;
        my $v = $db->query('SELECT v FROM acct WHERE id = 1')->array->[0];
        $db->do('UPDATE acct SET v = ? WHERE id = 1', $v + 1);
        return $v + 1;
    }, retries => 5);
    print "v is now $v\n";

    # A Galera cluster: any synced node takes writes.
    my $galera = Tavrel::DB->connect(
        ['Driver=MariaDB Unicode;Server=db1;Port=3306;Database=app;',
         'Driver=MariaDB Unicode;Server=db2;Port=3306;Database=app;'],
        user => 'app', password => $secret, role => 'primary', shuffle => 1,
        reconnect => 1, login_timeout => 3, query_timeout => 30);

    # PostgreSQL with a standby: the primary, wherever it is now.
    my $pg = Tavrel::DB->connect('Driver=PostgreSQL Unicode;Port=5432;Database=app;',
        servers => ['pg1', 'pg2'], user => 'app', password => $secret,
        role => 'primary', reconnect => 1, login_timeout => 3);

=head2 Several servers

L</connect> with a list of connection strings (or one with
C<< servers => [...] >>) tries them in order (randomly with
C<< shuffle => 1 >>), each with the full C<login_timeout>, and returns the
first that answers in the role asked for. When none does, it dies with
the records of every attempt: the message names each server and what it
answered (C<"no server of 3 answered as primary: 127.0.0.1:3306: ...;
...">), C<records> holds every attempt's records, each with a C<server>
key naming it, and the state is their common state, else 08001.

=head2 Roles

The role is asked of each server by SQL, with autocommit on, right after
it connects: C<primary> is a PostgreSQL server not in recovery
(C<pg_is_in_recovery()> false), a Galera node that is synced and ready
(C<wsrep_local_state> 4 and C<wsrep_ready> ON), or another MariaDB server
with C<read_only> off; C<standby> is a PostgreSQL server in recovery or a
MariaDB server with C<read_only> on. A Galera node that is not synced (a
joiner, a donor, a node outside the primary component, which accepts
connections and C<SELECT 1> but refuses tables and commits) is neither.
A server without C<version()> (SQLite) counts as a primary.

psqlODBC also takes C<Servername=h1,h2> with one C<Port>, and passes
libpq options with C<pqopt={target_session_attrs=read-write}> (also
C<primary>, C<standby>, C<prefer-standby>): libpq then picks the server
itself, inside one attempt.

=head2 A transaction the server ended

When the server rolls an open transaction back on its own (a deadlock or
a serialization failure, states 40001 and 40P01; MariaDB's deadlock and a
Galera certification conflict, state 40001 with native 1213; a commit the
server refused), the transaction is ended: every later statement,
L</begin>, L</commit> and C<autocommit(1)> of the connection dies with
state 40000 "the server rolled the transaction back (...): roll back
before going on" until the script calls L</rollback>. Without this,
MariaDB would run the statements after such an error each in a
transaction of its own and commit them, and psqlODBC, which rolls a
failed statement back to a savepoint of its own, would go on with the
transaction and commit its second half.

A Galera conflict shows mostly at C<commit>, sometimes at the next
statement of the transaction (the node's applier has already aborted
it). Galera finds conflicts between writes only: a transaction that reads
a value with a plain C<SELECT> and writes what it computed from it may
have read a value another node had already changed, and commits without
a conflict (an update lost). Read what the writes depend on with
C<SELECT ... FOR UPDATE>, as in the L</txn> example. A Galera node that is not ready answers 08S01 (native 1047) to table
access and to commits: the connection is treated as lost.

=head2 Retry

L</txn> runs a block again when it died with state 40001, 40P01 or
40000, or with a record of native 1213: the database has rolled the
transaction back and asks for it to be run again. On a reconnecting
connection, a transaction whose link broke before its commit (08S01) is
run again too, over the connection opened again: it cannot have
committed. Each wait is random, between half and one and a half of
C<wait> times 2 to the power of the attempt, at most C<max_wait>.

=head2 Reconnect

With C<< reconnect => 1 >>, a connection found broken (see L</"LOST
CONNECTIONS">) is opened again through its list of servers, with the
same options and role, by the next call made outside a transaction: the
call that found the link broken dies with 08S01 as always (what it did
may or may not have reached the server), the next one runs on the new
connection. Inside a transaction it never reconnects silently: every
call dies with 08S01 saying the transaction's work is lost, until
L</rollback>, which opens the connection again. When no server answers,
the call dies with the connect's error, and the next call tries again.
Statements prepared before the break follow the connection: the next
L<Tavrel::DB::Statement/execute> (or C<execute_many>, C<types>,
C<timeout>) of each opens the connection again first when it is still
broken, under the same rules
(the execute that finds the link broken dies with 08S01 and is not run
again; inside a transaction it dies until L</rollback>; C<execute_many>'s
own transaction is no transaction of the script's), then prepares its
text again on the new connection, with its own time-out, and runs it; a
result read before the break is closed (state HY010). Such statements
are of C<Tavrel::DB::Reconnecting::Statement>, a subclass of
L<Tavrel::DB::Statement>; one whose connection object has gone stays
lost. The new
connection starts with the options given to L</connect> (an C<autocommit>
changed since is not carried over). Such an object is a
C<Tavrel::DB::Reconnecting>, a subclass of C<Tavrel::DB>.

=head2 Outcome unknown

When the link breaks while a commit is on its way, the commit dies with
state 08007 ("the connection broke while the commit was on its way:
whether the transaction committed is not known"), the driver's records
after it; the connection is lost, and later calls say the same. The
transaction may have committed, or not: only the data can tell (write a
key the script can look for). It is never run again by L</txn>. The
transaction is over either way: a reconnecting connection opens again on
its next call, with no rollback needed. The same holds for a statement under
autocommit that dies with 08S01: its commit was part of it.

=head1 TIME-OUTS

With a time-out set, no call waits longer than the time-out plus a grace
of one second, whatever the server does (a server stopped with SIGSTOP
still accepts connections and acknowledges packets, but never answers):

=over

=item *

The driver's own time-out attribute gets the next whole second
(C<timeout(0.5)> sets 1, C<timeout(1.9)> sets 2), held at the most the
driver takes (PostgreSQL's driver counts milliseconds in 32 bits: it gets
at most 2,147,483 seconds); the module's own deadline is the exact value.
A deadline beyond 10**9 seconds is none.

=item *

At the deadline the module cancels the statement (SQLCancel, on a
short-lived thread of its own; one watchdog thread per process watches
every deadline, so a statement that ends in time costs next to nothing).
A statement cut this way dies with state HYT00.

=item *

A statement the driver finished is never reported as cut: when the driver
answers success, the call succeeds (its rows are there, its work is
committed under autocommit), and L</warnings> holds a 01000 record saying
the time-out passed as it ended.

=item *

If the call has not returned one second (the grace) after the deadline,
because the server does not act on the cancel (or the cancel itself waits
on the server), the module gives up on the connection: it shuts down the
socket the call waits on (read from F</proc/self/task/*/syscall>; the
driver still owns and closes it). The call dies with state HYT00, saying
the connection was given up; from then on every call on the connection
(and its statements and results) dies with state 08S01 "the connection to
the server was lost", and L</disconnect> works (it sends no rollback).
Connect again for a new connection.

=item *

Calls that wait on the server without a statement to cancel (L</commit>,
L</rollback>, L</begin> and L</autocommit> where the driver sends
something, a L</prepare> that MariaDB's driver sends to the server, moving
to the next result set) are given up the same way, one second after the
connection's C<query_timeout> (the statement's time-out for its next
result set): they die with HYT00 and the connection is lost. A commit given
up may still reach the server: whether it committed is not known, and it
dies with state 08007 (the HYT00 record after it).

=item *

A connect still waiting one second after its C<login_timeout> has its
socket shut down the same way and dies with state HYT00 (PostgreSQL's
driver keeps its own login time-out and answers 08001 first; MariaDB's
waits on a server that never answers for ever).

=item *

A statement that was cancelled is prepared again before it runs again
(MariaDB's driver otherwise hangs on the next execution of a cancelled
prepared statement).

=back

The bound holds where the driver waits on a socket, as the PostgreSQL and
MariaDB drivers do; SQLite's driver ends on the cancel itself. Operating
systems without F</proc/self/task/*/syscall> keep the cancel but not the
give-up. Driver options of the connection string bound the network
itself, where a host is gone rather than stopped, and hold with a
C<login_timeout> of 0: psqlODBC passes libpq options with
C<pqopt={connect_timeout=5 keepalives=1 keepalives_idle=30
tcp_user_timeout=30000}>; Connector/ODBC's C<CONN_TIMEOUT=5> bounds its
connect, handshake included (its login time-out attribute and
C<READ_TIMEOUT> do not cover the handshake).

=head1 SIGNALS AND CALLBACKS

A signal that comes while one of the module's calls runs has its Perl
handler run when the call has ended, for handlers that run at once too
(C<POSIX::sigaction> with C<SAFE> false, or every handler under
C<PERL_SIGNALS=unsafe>): run in the middle of a driver's work, such a
handler's C<die> would leave the driver half way, and no driver survives
that (SQLite's keeps its allocator's lock for ever). So C<alarm> does not
cut a long statement: the statement runs to its end, then the handler
runs and may die, and the connection works on its next call. To cut a
statement, give it a time-out (L</query_timeout>,
L<Tavrel::DB::Statement/timeout>). The module takes the place of the
interpreter's function for such handlers, those installed before it was
loaded included; the kernel still interrupts the system call the driver
waits in (with C<EINTR>, as for any handler), which the SQLite, PostgreSQL
and MariaDB drivers retry.

Code that a call runs (a tied value's C<FETCH>, an overloaded C<"">, a
tied bound scalar's C<STORE> at L<Tavrel::DB::Result/fetch>, a
C<DESTROY> any of them sets off) may use any connection, the call's own
included: it runs when the call holds nothing. An object whose last
reference such code lets go of is released when the outermost call ends:
its statements closed, its transaction rolled back, its connection
closed. Should such code die, the call ends there and everything it held
is released.

Code that interrupts the module where it holds a connection (only a
signal handler can, and only where the flat L<Tavrel/ODBCExecute> lets
signals through right after its statement) gets the answer "Tavrel was
called again from inside one of its own operations" for every call, on
any connection, at once: it must not wait for what the interrupted call
holds. Should it die there, the connection it interrupted answers "an
earlier call on this connection was left by a die while it worked; the
connection's state is unknown: disconnect it" (state HY000; error 911 in
the flat interface) to every call but L</disconnect> (L<Tavrel/ODBCDisconnect>),
which closes it; other connections are not touched.

=head1 ERRORS

Every failure dies with a L<Tavrel::DB::Error>, whose string form ends
as C<croak>'s does (" at FILE line N.\n" of the script's call) and
shows the statement's text; a failure for which the driver left no
diagnostic record reads "SQLFetch failed (return code -1) and left no
diagnostic" (naming the call and its code), state HY000. The module's
own errors use these states: 07002 wrong number of values (placeholders are counted
up to 65,535); 08003 "connection is
closed" (after L</disconnect>, or after the connection was closed under an
adopted object); HY000 "object belongs to another process" or "... another
thread", and "Tavrel was called again from inside one of its own
operations" and "an earlier call on this connection was left by a die
while it worked; ..." (see L</"SIGNALS AND CALLBACKS">), a reference as a value, an
unknown option, more values than the driver can take; HY010 "result is closed"; 01004 a value longer than
L</max_value_bytes>; 22018 characters that cannot go as bytes; 22021 a NUL
byte in an SQL text or a L</tables> option, or in a text value for a
driver that would not keep it (SQLite, PostgreSQL); HYT00 a statement cut
by its time-out, or a connect given up after its login time-out; HY000 a
time-out that is not a number of seconds, 0 or more; HY001 out of memory;
08S01 "the connection to the server was lost: ..." (see L</"LOST
CONNECTIONS">), also for a connection the module gave up after a
time-out (L</TIME-OUTS>); 08007 a commit whose outcome is unknown; 40000
a statement or commit in a transaction the server ended; 08001 (or the
attempts' common state) no server of a list answered (L</"FAILOVER,
ROLES AND RETRY">).

=head1 LOST CONNECTIONS

When a call fails because the link to the server broke (the server ended
the session, was stopped or killed, or the network went), the error dies
with state 08S01 "the connection to the server was lost: " and the
driver's message, whatever state the driver gave (psqlODBC's first failure
after a lost link is often a bare HY000 such as "internal SAVEPOINT
failed"; MariaDB's driver answers C<begin> on a dead link with HY001); the
driver's own records follow it in C<records>. A driver state of class 08
is kept as it is. From then on the connection is lost: every call on it,
its statements and its results dies with 08S01 and the same message, so a
transaction open at the time can never be committed, and L</disconnect>
still closes it (sending nothing to the server). Open a new connection to
go on, or connect with C<< reconnect => 1 >> (L</"FAILOVER, ROLES AND
RETRY">). When the link broke with a transaction open, the message says
that the transaction's work is lost.

The loss is recognised by the states of class 08 and PostgreSQL's 57P01
to 57P05 (the session was ended), by the MariaDB client's codes 2006,
2013, 2055, 1927 and 4031, and, for the other drivers, by asking the
driver after a failure (SQL_ATTR_CONNECTION_DEAD, which psqlODBC answers
from its socket's state; MariaDB's driver would ask the server, so it is
not asked there). A call that runs before the driver has noticed can
still pass: psqlODBC sends nothing for C<begin>, so C<begin> on a dead
link succeeds and the next statement fails.

=head1 LARGE RESULTS

A result read row by row (L<Tavrel::DB::Result/array>,
L<Tavrel::DB::Result/hash>, L<Tavrel::DB::Result/fetch>) holds a block
of rows at a time where the driver can do so;
L<Tavrel::DB::Result/arrays> and L<Tavrel::DB::Result/hashes> hold every
row by design. Figures for 2 million rows of five columns (integer,
double, 20 and 100 characters, date) read through the array loop:

=over

=item PostgreSQL: bounded unless the script chooses otherwise

L</connect> adds C<UseDeclareFetch=1;Fetch=4096;> to the connection
string unless it names C<UseDeclareFetch> itself (C<UseDeclareFetch=0>
keeps the whole result; a script's C<Fetch=> alone sets the rows per
fetch). psqlODBC then runs a query through a cursor and fetches 4,096 rows
at a time: 24 MB peak instead of 630 MB, for the connect's data source too
(C<DSN=name>, where the added option wins over the data source's own: put
C<UseDeclareFetch=0> into the connection string to keep whole results).

=item SQLite: whole results unless the script chooses steps

The driver reads the whole result at execute (610 MB) unless the
connection string says C<StepAPI=1> (12 MB). With steps the query's work
moves from the execute into the fetches; the module bounds each fetch
that asks the driver for a row by the time-out as it bounds an execute
(state HYT00; the connection runs on), and ends the driver's statement
as soon as its result is read to its end, finished
(L<Tavrel::DB::Result/finish>) or let go of, so that its lock goes with
it and the statement, executed again, reads from its first row (the
driver itself would keep the statement where it stopped). Stepping is
not made the default because of what remains:

=over

=item *

It is slower: the rows come one per fetch (a text can arrive longer than
its buffer, and a row the driver stepped past cannot be fetched again, so
blocks of rows are not used), and 2 million rows through the array loop
take 8 % more instructions, all inside the driver and SQLite (the
module's share is the same), and a quarter to a third more time (2.8 s
to 3.4 s and 3.0 s to 3.9 s in two interleaved runs). With a
C<query_timeout> each fetch is watched: 2 % more instructions.

=item *

While a result is open (read in part), the database file stays locked:
on its connection C<DROP TABLE> dies with "database table is locked",
and every other connection's write waits (the driver's C<Timeout>), then
dies with "database is locked". Writes on its own connection go on.

=item *

Turning autocommit off (L</begin>, C<autocommit(0)>, L</transaction>)
while a result is being read ends the driver's statement: the result's
next read dies with state 24000 rather than end short.

=item *

The driver describes a result's columns before its first row: a
column that is an expression (C<COUNT(*)>, C<7 * 6>) is described as
text, so with C<typed> it comes back as a string, not a number.

=back

=item MariaDB: whole results

Connector/ODBC 3.1 (Debian 12 ships 3.1.15) reads the whole result at
execute whatever its flags: 340 MB with and without C<NO_CACHE> (1048576)
and C<FORWARDONLY> (2097152) in C<OPTION>, for directly run and prepared
statements alike. Read a very large result in slices (C<WHERE id E<gt> ?
ORDER BY id LIMIT 10000>) to bound it.

=back

What reading through psqlODBC's cursor changes:

=over

=item *

Several results stay open on one connection and are read in any order, as
before; commits, and statements that succeed, leave them alone.

=item *

A statement that fails on the connection while a result is being read
ends the transaction the cursor lives in, and the driver would end the
result silently after the rows it holds (a failed C<SELECT> spares it,
most others do not). The module never lets a result end short: after any
failed statement on its connection since the result started, its next
read dies with state 24000 ("the rest of this result may be lost ...").
A rollback ends the cursor too: the next read dies with state HY010 from
the driver manager.

=item *

C<< $res->rows >> of a query is -1 (the driver does not count ahead), and
an error of a query (a division by zero in its 10,000th row) may come at
a later read instead of at execute.

=item *

A float value in such a query goes declared as DOUBLE PRECISION rather
than NUMERIC: the driver writes the values into the cursor's text, where
only float types keep their type. The digits are the same shortest
decimal.

=item *

The server makes each block of rows only when the driver asks for it,
while the client waits. So that the script does not wait as well, a
result read row by row (the array, hash and bound loops, C<arrays>,
C<hashes>) has its next blocks fetched in a thread of its own while the
script works through the current one: up to 23 blocks of 256 rows (at
most 4 MB), more than the 4,096 rows the driver asks the server for at a
time. C<< $res->strategy >> then ends in C<up to N fetched ahead in a
thread>. Every other call on the connection (another statement, a
commit, L</ping>, the result's own C<columns> or C<finish>) first waits
for the fetch the thread is making and stops it; the blocks it fetched
are read first, and it starts again at the next block. A fork waits for
it too, so that a child never inherits a lock held by a thread it does
not have. Every column is bound for it, a long one (C<TEXT>, C<bytea>,
a text declared longer than 1,024 characters) with a buffer of 4,096
bytes: a longer value arrives cut, the thread stops after its block, and
the value is read again whole. There is no such thread with a
C<query_timeout> (each fetch is then made when the script asks, bounded
by the time-out), with C<fetch> other than C<auto> or C<blocks>, or when
the process may run on one CPU only (the two threads would only take
turns). For the 2 million rows above through the
array loop, with the server on other cores, medians of 15 interleaved
runs on a machine whose timings spread by a third: 3.6 s through the
cursor with the thread, 4.1 s without it, 3.1 s for the whole result;
writing each row out as CSV (more work per row), medians of 9: 4.6 s,
7.5 s and 6.2 s. The thread holds 4 MB more (24 MB peak).

=back

=head1 BACK ENDS

What the drivers do differently, as seen through this interface:

=over

=item SQLite (sqliteodbc)

The driver holds a whole result from its execute unless the connection
string says C<StepAPI=1>, which bounds memory and keeps time-outs, but
is slower and keeps the database locked while a result is open (see
L</"LARGE RESULTS">). Errors of SQL texts
carry state HY000. Only one statement per text
(a batch dies). A DECIMAL or NUMERIC column holds its values as doubles
(15 digits) and is described as VARCHAR; keep exact decimals in a TEXT
column. The driver reads a REAL value back with 15 digits, as text and
as a binary double alike (0.30000000000000004 comes back as 0.3,
123456789.12345679 as 123456789.123457): compare stored doubles in SQL
when all 17 digits matter. A column holds whatever it is given, whatever
its declared type: with L</typed>, integer columns (INTEGER, BIGINT,
SMALLINT, BOOLEAN) and REAL, DOUBLE and NUMERIC columns are read as
text and a value comes back as a number only when its whole text is one
(an optional sign and digits for an integer that fits in 64 bits; for
the others a decimal number, finite); C<'abc'>, C<'1.5abc'>, C<1.5> in
an INTEGER column and C<Inf> come back as the texts the driver gives.
Text values are read by the driver up to a NUL byte, so a
text value holding NUL dies with state 22021 (binary values pass whole).

=item PostgreSQL (psqlODBC)

Results are read through the driver's cursor, a block of rows at a time,
the next blocks fetched in a thread while the script reads (see
L</"LARGE RESULTS">). Errors carry PostgreSQL's own states (42P01 for
a missing table). Its
texts cannot hold NUL bytes and the driver would cut such a value at the
first one: a text value holding a NUL dies with state 22021 instead (bind
it with L</binary> for a C<bytea> column). CHAR(n) values come back
padded. The driver loses its place in the protocol with more than some
8,000 values in one statement (it dies with "lost synchronization with
server"), and would corrupt its memory binding more than 32,767: more than
32,767 values die with state HY000 before they reach it. The driver
declares the values of a prepared statement as of unknown type, so the
server gives each placeholder the type its place suggests, once, when the
statement is prepared: in C<SELECT ? * 2> that is an integer, and a
prepared statement there takes integers only (write C<? * 2.0> or
C<CAST(? AS NUMERIC)>). With L</typed>, integers and doubles are read
as the server's texts and made numbers by the module, which costs fewer
instructions than the driver's own conversion (doubles exact: the driver
asks for the shortest text that reads back as the same double; a REAL
is the double its text reads as, as the driver's conversion gives it;
C<NaN>, C<Infinity> and C<-Infinity> come back as those numbers);
BOOLEAN comes back as the text C<1> or
C<0>, since the driver describes it as a text by default (its
C<BoolsAsChar> option). L</do> and L</query> run such a text once and
directly when a value is a float, with the float declared NUMERIC, so
C<< $db->query('SELECT ? * 2', 0.1) >> gives 0.2 (a float going into a
text column this way arrives in NUMERIC's notation: 1e300 as 301
digits).
Every connect sets the process's C<LC_CTYPE> locale from the environment
(the driver calls C<setlocale(LC_CTYPE, "")> to learn the client's
encoding) unless the environment variable C<PGCLIENTENCODING> names the
encoding, which the driver then takes instead. C<setlocale> is not
thread-safe: threads that connect at the same moment can make the driver
read freed memory (seen under AddressSanitizer with eight threads
connecting in a loop). A threaded script that connects from several
threads at once sets C<PGCLIENTENCODING> (C<UTF8>, say) before its first
connect.

=item MariaDB (Connector/ODBC)

The driver holds every result whole (see L</"LARGE RESULTS">).
With L</typed>, integers and doubles are read as binary values (doubles
exact); BOOLEAN is TINYINT(1) and comes back as an integer; BIGINT
UNSIGNED comes back as an integer up to 2**63 - 1 and as its exact text
above. Text values holding NUL bytes go and come back whole. The driver cannot
prepare a statement with more than 32,767 placeholders (it dies with
HY001), and more than 32,767 values die with state HY000 before they reach
it.
Batches need the multi-statement flag in the connection string
(C<OPTION=67108864>, added to any other flags). It costs memory: with
it, the driver (Connector/ODBC 3.1) loses 1 KB (1,024 bytes) on every
connect, which its disconnect does not give back, so a process holds
1 KB more for each connection it ever opened with the flag (20 MB after
20,000 connects); without the flag nothing is lost. Set it only on
connections that run batches, and keep such a connection open for many
batches rather than connecting for each. The driver ignores the
query time-out attribute (it answers 01S02): the module enforces the
time-out itself by cancelling the statement from another thread, and
prepares a cancelled statement again before it runs again. Its login
time-out covers the TCP connect only: a server that accepts and never
answers is given up by the module (L</TIME-OUTS>).

=back

=head1 DRIVER MANAGERS

Tavrel is built against unixODBC unless C<perl Makefile.PL ODBC_DM=iodbc>
(or C<ODBC_DM=iodbc> in the environment) asks for iODBC, or iODBC is the
only driver manager found. What differs under iODBC:

=over

=item Configuration files

unixODBC reads F<odbcinst.ini> from the folder in C<ODBCSYSINI> (the file
name in C<ODBCINSTINI>); iODBC takes whole paths in C<ODBCINSTINI> and
C<ODBCINI> (and C<SYSODBCINSTINI>, C<SYSODBCINI> for the system files).

=item Messages and states

Driver manager messages start with C<[iODBC][Driver Manager]>, and their
states may come in the ODBC 2 form (S1010 where unixODBC says HY010). A
driver that cannot be loaded gives IM003 without its name. SQLite's
driver leaves out the C<[SQLite]> it puts before its messages under
unixODBC.

=item Rows fetched again

iODBC refuses SQLFetchScroll on a cursor that SQLFetch has moved, so on
SQLite no row is fetched again by position: blocks of rows are used only
where no value can arrive cut, and C<< fetch => 'blocks' >> dies (state
HY000) on a value longer than its buffer; C<< fetch => 'rows' >> reads
every value whole.

=item Placeholders

iODBC refuses a parameter number past 32,767 (S1093 from
SQLBindParameter): a statement with more placeholders than that cannot
run.

=item Drivers

A driver built for unixODBC's two-byte SQLWCHAR does not work under
iODBC, whose wide characters are four bytes: MariaDB Connector/ODBC as
Debian ships it is one. SQLite's driver and PostgreSQL's ANSI driver
(F<psqlodbca.so>) work under both.

=back

=head1 SEE ALSO

L<Tavrel::DB::Statement>, L<Tavrel::DB::Result>, L<Tavrel::DB::Error>,
L<Tavrel> for the flat interface.

=cut
