# ODBC constants by name: the value of every known name with $! cleared,
# 0 with $! set to EINVAL for any other name, and a usage error for a wrong
# number of arguments.
use strict;
use warnings;
use Test::More;
use B ();
use Errno ();
use lib 't/lib';
use TavrelTest '-empty';
use Tavrel;

my @known = (
    [SQL_CLOSE => 0], [SQL_DROP => 1], [SQL_ERROR => -1], [SQL_INVALID_HANDLE => -2],
    [SQL_NO_DATA_FOUND => 100], [SQL_UNBIND => 2], [SQL_RESET_PARAMS => 3],
    [SQL_SUCCESS => 0], [SQL_SUCCESS_WITH_INFO => 1],
    [SQL_COLUMN_COUNT => 0], [SQL_COLUMN_NAME => 1], [SQL_COLUMN_TYPE => 2],
    [SQL_COLUMN_LENGTH => 3], [SQL_COLUMN_PRECISION => 4], [SQL_COLUMN_SCALE => 5],
    [SQL_COLUMN_DISPLAY_SIZE => 6], [SQL_COLUMN_NULLABLE => 7], [SQL_COLUMN_UNSIGNED => 8],
    [SQL_COLUMN_MONEY => 9], [SQL_COLUMN_UPDATABLE => 10], [SQL_COLUMN_AUTO_INCREMENT => 11],
    [SQL_COLUMN_CASE_SENSITIVE => 12], [SQL_COLUMN_SEARCHABLE => 13],
    [SQL_COLUMN_TYPE_NAME => 14], [SQL_COLUMN_TABLE_NAME => 15],
    [SQL_COLUMN_OWNER_NAME => 16], [SQL_COLUMN_QUALIFIER_NAME => 17],
    [SQL_COLUMN_LABEL => 18], [SQL_COLATT_OPT_MAX => 18], [SQL_COLUMN_DRIVER_START => 1000],
    [SQL_ATTR_READONLY => 0], [SQL_ATTR_WRITE => 1], [SQL_ATTR_READWRITE_UNKNOWN => 2],
    [SQL_UNSEARCHABLE => 0], [SQL_LIKE_ONLY => 1], [SQL_ALL_EXCEPT_LIKE => 2],
    [SQL_SEARCHABLE => 3],
);
# The names the documentation lists are the ones the module knows.
{
    open my $fh, '<', 'lib/Tavrel.pm' or die "lib/Tavrel.pm: $!";
    my $pod = do { local $/; <$fh> };
    my ($names) = $pod =~ /^=head2 constant\n(.*?)^=head/ms;
    my %seen;
    my @documented = sort grep { !$seen{$_}++ } ($names // '') =~ /\b(SQL_\w+)\b/g;
    is_deeply(\@documented, [sort map { $_->[0] } @known], 'the table holds the documented names');
    my @unknown = grep { $! = 0; Tavrel::constant($_, 0); $! != 0 } @documented;
    is_deeply(\@unknown, [], 'and the module knows every one');
}

my $EINVAL = Errno::EINVAL();
my $OTHER = Errno::ENOENT();    # whatever errno held before must not survive

# Calls constant with errno set to $before; gives the value and $! as a
# number, read at once so that nothing else can touch errno in between.
sub lookup {
    my ($name, $arg, $before) = @_;
    $! = $before;
    my $value = Tavrel::constant($name, $arg);
    my $errno = $! + 0;
    return ($value, $errno);
}

sub is_integer_scalar {
    my $flags = B::svref_2object(\$_[0])->FLAGS;
    return ($flags & B::SVf_IOK) && !($flags & B::SVf_NOK);
}

for my $case (@known) {
    my ($name, $want) = @$case;
    my ($value, $errno) = lookup($name, 0, $OTHER);
    is($value, $want, "$name is $want");
    is($errno, 0, "$name clears \$!");
    ok(is_integer_scalar($value), "$name comes back as an integer scalar");
}

my @unknown = (
    ['NO_SUCH_CONSTANT', 'an unknown name'],
    ['sql_close', 'a known name in lower case'],
    ['Sql_Close', 'a known name in mixed case'],
    ['SQL_CLOSE ', 'a known name with a trailing blank'],
    [' SQL_CLOSE', 'a known name with a leading blank'],
    ['SQL_COLUMN_NAM', 'a known name cut short'],
    ['SQL_', 'the common prefix alone'],
    ['S', 'a single S'],
    ['', 'the empty name'],
    ['SQL_CLOSEX', 'a known name with a letter added'],
    ['SQL_NTS', 'SQL_NTS, not in the table'],
    ['SQL_FETCH_NEXT', 'SQL_FETCH_NEXT, not in the table'],
    ['0', 'a number as the name'],
);
for my $case (@unknown) {
    my ($name, $what) = @$case;
    my ($value, $errno) = lookup($name, 0, 0);
    is($value, 0, "$what gives 0");
    is($errno, $EINVAL, "$what sets \$! to EINVAL");
    ok(is_integer_scalar($value), "$what gives an integer scalar");
}


# The second argument is read by nobody: any value gives the same answer,
# without a warning for undef.
my @warnings;
local $SIG{__WARN__} = sub { push @warnings, @_ };
for my $arg ([0, 'the number 0'], [12345, 'a number'], [-1.5, 'a fraction'],
             ['text', 'a string'], ['', 'the empty string'], [undef, 'undef'], [[], 'a reference']) {
    my ($value, $what) = ($arg->[0], $arg->[1]);
    is_deeply([lookup('SQL_COLUMN_LABEL', $value, $OTHER)], [18, 0], "a known name with $what as argument");
    is_deeply([lookup('SQL_BOGUS', $value, 0)], [0, $EINVAL], "an unknown name with $what as argument");
}
is_deeply(\@warnings, [], 'no argument made a warning');

for my $args ([], ['SQL_DROP'], ['SQL_DROP', 0, 0], ['SQL_DROP', 0, 0, 0]) {
    my $count = @$args;
    my $died = !eval { Tavrel::constant(@$args); 1 };
    ok($died, "constant with $count arguments dies");
    is($@, "Usage: Tavrel::Constant(name, arg)\n", "with exactly the usage message ($count arguments)");
}

done_testing;
