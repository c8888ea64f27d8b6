# Connection 0 is the module itself, not a database connection: a failed
# ODBCConnect hands it back as its number, so a script that goes on without
# checking runs its statements on 0. Those must answer with an error, not
# with a success that ran nothing. (The other operations on 0 are covered
# in t/registry.t.)
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelFault;

my $unknown = [911, 'No such ODBC connection.'];

my ($run, $lines) = labelled_run(code => <<'PERL');
my ($db, $err, $text) = Tavrel::ODBCConnect('Driver=NoSuchDriver;');
show(connect => $db, $err);
for my $call ([Execute => sub { Tavrel::ODBCExecute($db, 'DELETE FROM t') }],
              [Fetch => sub { Tavrel::ODBCFetch($db) }],
              [TableList => sub { Tavrel::ODBCTableList($db, '', '', '', '') }]) {
    my ($name, $run) = @$call;
    Tavrel::ODBCCleanError(0);
    show($name => $run->());
    show("$name-error" => Tavrel::ODBCGetError(0));
}
PERL
is($run->{status}, 0, 'the child ran to its end') or diag $run->{err};
is($lines->{connect}[0], 0, 'a failed connect gives connection number 0');
ok($lines->{connect}[1], 'with an error');
for my $name (qw(Execute Fetch TableList)) {
    is_deeply($lines->{$name}, $unknown, "ODBC$name on connection 0 answers with the module error");
    is_deeply($lines->{"$name-error"}, $unknown, "ODBC$name: ODBCGetError(0) gives the same pair");
}
is_deeply([grep { /^SQL(?:ExecDirect|Fetch|Tables)$/ } calls($run->{log})], [],
    'nothing was handed to the driver manager');

done_testing;
