# User names and passwords holding any character log in through the user
# and password options of Tavrel::DB->connect, on the servers that check
# them; the password is masked in every error text, however it is written.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest qw(write_odbc_config);
use TavrelServer qw(start_backend admin_sql);

# Each back end that is installed; the test's ODBC configuration registers
# their drivers before Tavrel is loaded.
my @servers;
BEGIN {
    for my $name (qw(postgres mariadb)) {
        my $be = start_backend($name);
        if ($be) { push @servers, $be } else { diag "$name: $TavrelServer::why" }
    }
    write_odbc_config(drivers => { map { $_->{driver_name} => $_->{odbcinst} } @servers });
}
use Tavrel::DB;

# Characters a connection string gives a meaning to, those a driver may
# decode (%XX, +), blanks and quotes.
my @passwords = (
    ['percent', 'pc%41%2541'],
    ['plus', 'a+b++c'],
    ['semicolon', 'semi;colon;'],
    ['open brace', '{open'],
    ['close brace', 'close}'],
    ['braces', '{x}}y{'],
    ['blank', 'with blank'],
    ['leading and trailing blanks', ' both '],
    ['equals', 'k=v=w'],
    ['quotes', q{it's "q"}],
    ['backslash', 'back\\slash'],
    ['all at once', '%2B+;{}= %x'],
);

sub quoted {
    my ($be, $text) = @_;
    $text =~ s/'/''/g;
    $text =~ s/\\/\\\\/g if $be->{name} eq 'mariadb';
    return "'$text'";
}

sub make_login {
    my ($be, $user, $password) = @_;
    if ($be->{name} eq 'postgres') {
        (my $ident = $user) =~ s/"/""/g;
        admin_sql($be, qq{CREATE ROLE "$ident" LOGIN PASSWORD } . quoted($be, $password) . ";\n");
    } else {
        my $sql = '';
        for my $host ('127.0.0.1', 'localhost') {
            my $account = quoted($be, $user) . "\@'$host'";
            $sql .= "CREATE USER $account IDENTIFIED BY " . quoted($be, $password) . ";\n"
                . "GRANT ALL ON $be->{database}.* TO $account;\n";
        }
        admin_sql($be, $sql);
    }
}

for my $be (@servers) {
    # The fixture's connection string without its own login.
    (my $base = $be->{connstr}) =~ s/\b(?:UID|PWD)=[^;]*;//gi;
    subtest "$be->{name}: passwords with any character" => sub {
        my $serial = 0;
        for my $case (@passwords) {
            my ($what, $password) = @$case;
            # Connector/ODBC trims blanks at either end of a value, braced
            # or not.
            next if $be->{name} eq 'mariadb' && $password =~ /\A\s|\s\z/;
            my $user = 'tav_login_' . ++$serial;
            make_login($be, $user, $password);
            my $db = eval { Tavrel::DB->connect($base, user => $user, password => $password) };
            ok($db, "$what: logs in") or diag "$@";
            is($db && eval { $db->query('SELECT 1')->array->[0] }, 1, "$what: and runs a query");
            my $e = eval { Tavrel::DB->connect($base, user => $user, password => "$password!") }
                ? 'connected' : $@;
            ok(ref $e, "$what: a wrong one is refused");
            unlike("$e", qr/\Q$password\E/, "$what: whose text does not hold the password");
        }
    };
    subtest "$be->{name}: user names with any character" => sub {
        my $password = 'p%+;{}=';
        # Names that need braces in a connection string (a ";", a leading
        # "{", blanks at an end): psqlODBC takes the braces as part of the
        # name, so no such name can log in through it.
        my @names = ('tav{u}}', 'tav=u', 'tav%41+b', q{tav'q"});
        push @names, 'tav u;%2B+', '{tav}' unless $be->{name} eq 'postgres';
        for my $user (@names) {
            make_login($be, $user, $password);
            my $db = eval { Tavrel::DB->connect($base, user => $user, password => $password) };
            ok($db, "user '$user' logs in") or diag "$@";
            my $who = $db && eval {
                $db->query($be->{name} eq 'postgres' ? 'SELECT current_user' : 'SELECT CURRENT_USER()')
                    ->array->[0];
            };
            like($who // '', qr/\A\Q$user\E(?:\@|\z)/, "user '$user': as that user");
        }
    };
}

# The driver manager repeats the driver name it cannot load: a driver named
# as the password shows the masking of each written form.
SKIP: {
skip "iODBC's message for a driver it cannot load does not name the driver", 2 * @passwords
    if TavrelTest::driver_manager() eq 'iodbc';
for my $case (@passwords) {
    my ($what, $password) = @$case;
    (my $braced = $password) =~ s/}/}}/g;
    my $e = eval { Tavrel::DB->connect("Driver={$braced};", password => $password) } ? 'connected' : $@;
    ok(ref $e && $e->message =~ /\*\*\*/, "$what: masked in the error") or diag "$e";
    unlike("$e", qr/\Q$password\E/, "$what: and appears nowhere in it");
}

}

$_->{stop}->() for @servers;
done_testing;
