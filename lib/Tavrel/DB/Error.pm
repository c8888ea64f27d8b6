package Tavrel::DB::Error;

use strict;
use warnings;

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
