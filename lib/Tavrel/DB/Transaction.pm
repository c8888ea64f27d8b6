package Tavrel::DB::Transaction;

use strict;
use warnings;

our $VERSION = '0.04';

use Tavrel::DB::Error ();

# { db => the connection, number => the transaction it began, pid => the
# process that began it, done => committed or rolled back through it }
sub _new {
    my ($class, $db, $number) = @_;
    return bless { db => $db, number => $number, pid => $$, done => 0 }, $class;
}

sub commit { return $_[0]->_end(1, 'commit') }
sub rollback { return $_[0]->_end(0, 'rollback') }

sub _end {
    my ($self, $commit, $call) = @_;
    Tavrel::DB::Error->_throw('HY010', "the transaction was already ended through its guard", $call)
        if $self->{done};
    # A failure dies here and leaves the guard open: going out of scope, it
    # rolls back whatever the failed commit left open.
    my $ended = $self->{db}->_end_transaction($self->{number}, $commit);
    $self->{done} = 1;
    return 1 if $ended;
    Tavrel::DB::Error->_throw('HY010',
        "the transaction was already ended on its connection (commit, rollback or autocommit "
            . "called there)", $call);
}

# Rolls back a transaction left open, whatever ends the scope: the end of
# the block, a die through it, the end of the program. Only in the process
# that began it: a forked child's copy must not send a rollback over the
# parent's connection (its connection object is inert there too). Errors
# are not raised from here (the connection may be gone already, or, in
# global destruction, its object freed first: closing it rolls back).
sub DESTROY {
    my ($self) = @_;
    return if $self->{done} || $self->{pid} != $$ || !$self->{db};
    local ($@, $!, $?);
    eval { $self->{db}->_end_transaction($self->{number}, 0) };
    return;
}

1;

__END__

=head1 NAME

Tavrel::DB::Transaction - a transaction that rolls back unless committed

=head1 SYNOPSIS

    use Tavrel::DB;
    use File::Temp qw(tempdir);

    my $db = Tavrel::DB->connect('Driver=SQLite3;Database=' . tempdir(CLEANUP => 1) . '/t.db;');
    $db->do('CREATE TABLE accounts (id INTEGER, balance INTEGER)');
    $db->do('INSERT INTO accounts VALUES (?, ?)', @$_) for [1, 100], [2, 0];

    my $moved = eval {
        my $tx = $db->transaction;
        $db->do('UPDATE accounts SET balance = balance - ? WHERE id = ?', 30, 1);
        $db->do('UPDATE accounts SET balance = balance + ? WHERE id = ?', 30, 2);
        $tx->commit;
        1;
    };
    print $moved ? "moved\n" : "rolled back: $@";

=head1 DESCRIPTION

L<Tavrel::DB/transaction> begins a transaction and returns its guard. The
guard rolls the transaction back when it goes away uncommitted: at the end
of its block, when a C<die> leaves the block, and when the program ends
(in global destruction too: should the connection's object be freed
first, closing the connection rolls the work back). A guard copied into a
forked child does nothing there: the child never rolls back, nor touches,
the parent's transaction (its copy of the connection is inert as well).
Nothing is raised from the guard's going away.

A guard ends only the transaction it began: if that transaction was
ended on the connection itself (L<Tavrel::DB/commit>,
L<Tavrel::DB/rollback>, or L<Tavrel::DB/autocommit> turned on, which
commits), the guard does nothing when it goes away, and a later
L</commit> through it dies.

=head1 METHODS

=head2 commit

    $tx->commit;

Commits the transaction; autocommit is on again. Returns 1. A failure dies
(as L<Tavrel::DB/commit> does) and leaves the guard holding the
transaction, so that it rolls back whatever is left when it goes away. A
second commit or rollback through the guard, or one after the
transaction was ended on the connection, dies with state HY010.

=head2 rollback

    $tx->rollback;

Rolls the transaction back now; the rules of L</commit> hold.

=head1 SEE ALSO

L<Tavrel::DB>

=cut
