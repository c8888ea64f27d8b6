# Binary values come back whole and exact: their length is the one the
# driver reports, so bytes 0x00 and 0xFF anywhere (first, last, at the edge
# of a read) are values like any other. MariaDB hands BLOB bytes through
# SQL_C_CHAR as they are (SQLite and PostgreSQL turn them into hex text), so
# this runs on a MariaDB server of the test's own.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TavrelTest;
use TavrelBehaviour qw(configure_server);

my $be;
BEGIN {
    # Room for the 10 MB value in one packet.
    $be = configure_server('mariadb', server_args => ['--max-allowed-packet=64M'])
        or plan skip_all => $TavrelServer::why;
}
use Tavrel;

my ($db, $cerr, $ctext) = Tavrel::ODBCConnect($be->{connstr});
ok($db, 'connected') or BAIL_OUT("mariadb: $cerr $ctext");
sub sql {
    my @r = Tavrel::ODBCExecute($db, $_[0]);
    die "$_[0]: $r[1]\n" if $r[0];
    return @r;
}

# Where two values first differ, for a readable failure.
sub differ {
    my ($got, $want) = @_;
    return 'undef' unless defined $got;
    my $at = 0;
    $at++ while $at < length($got) && $at < length($want)
        && substr($got, $at, 1) eq substr($want, $at, 1);
    return sprintf 'got %d bytes, want %d; first difference at byte %d', length $got, length $want, $at;
}

subtest 'a short value with a 0x00 and a 0xFF' => sub {
    sql('CREATE TABLE tav_bin (n INTEGER, v LONGBLOB)');
    sql("INSERT INTO tav_bin VALUES (1, x'410042FF')");
    sql('SELECT v FROM tav_bin');
    my ($err, $value) = Tavrel::ODBCFetch($db);
    is($err, 0, 'fetched');
    ok(defined $value && $value eq "A\0B\xFF", 'as the 4 bytes A, 0x00, B, 0xFF')
        or diag differ($value, "A\0B\xFF");
};

# The first read of a value is as large as the column's display size (held
# at 64 KB and at the limit), at least 20 bytes, and the first 16 KB of a
# buffer are of one kind: values at and around those sizes, with a 0x00 at
# each edge and a 0xFF just before it.
my @edges = (1, 19, 20, 21, 10239, 10240, 10241, 16383, 16384, 16385, 65535, 65536, 65537,
    99999, 100000, 100001);
sub value_of {
    my ($length) = @_;
    my $v = join '', map { chr(($_ * 7 + 3) % 256) } 0 .. $length - 1;
    for my $edge (0, @edges) {
        next if $edge >= $length;
        substr($v, $edge, 1) = "\0";
        substr($v, $edge - 1, 1) = "\xFF" if $edge > 0;
    }
    substr($v, -1, 1) = "\0" if $length;    # and the last byte
    return $v;
}

subtest 'values at the edges of the reads' => sub {
    sql('DELETE FROM tav_bin');
    my @lengths = (0, 1, 2, 19, 20, 21, 10239, 10240, 10241, 16383, 16384, 16385,
        65535, 65536, 65537, 99999, 100000, 100001, 250000);
    for my $length (@lengths) {
        sql("INSERT INTO tav_bin VALUES ($length, "
            . ($length ? 'x' . "'" . unpack('H*', value_of($length)) . "'" : "''") . ')');
    }
    for my $limit (10240, 100000) {
        is_deeply([Tavrel::ODBCSetMaxBufSize($db, $limit)], [0, $limit], "limit $limit");
        sql('SELECT n, v FROM tav_bin ORDER BY n');
        my ($rows) = TavrelTest::fetch_all($db);
        is(scalar @$rows, scalar @lengths, "limit $limit: every row");
        for my $row (@$rows) {
            my ($n, $got) = @$row;
            my $want = substr(value_of($n), 0, $limit);
            ok($got eq $want, "limit $limit: $n bytes come back "
                . ($n > $limit ? "cut at exactly $limit" : 'whole'))
                or diag differ($got, $want);
        }
    }
};

subtest 'a 10 MB value starting with a 0x00' => sub {
    my $repeats = int((10 * 1024 * 1024 - 2) / 3);
    sql('DELETE FROM tav_bin');
    sql("INSERT INTO tav_bin VALUES (1, CONCAT(x'00', REPEAT(x'41FF00', $repeats), x'42'))");
    my $want = "\0" . ("A\xFF\0" x $repeats) . 'B';
    my $size = length $want;
    cmp_ok($size, '>=', 10_000_000, 'the value is 10 MB');
    Tavrel::ODBCSetMaxBufSize($db, $size + 1024);
    sql('SELECT v FROM tav_bin');
    my ($err, $got) = Tavrel::ODBCFetch($db);
    is($err, 0, 'fetched');
    ok(defined $got && $got eq $want, 'whole') or diag differ($got, $want);
};

sql('DROP TABLE tav_bin');
Tavrel::ODBCDisconnect();
$be->{stop}->();
done_testing;
