package TavrelCluster;

# Real clusters for the tests, built on TavrelServer's way of running
# servers (private temporary directories, the loopback address, an
# unprivileged account when run as root, everything stopped at the end):
#
#   my $g = TavrelCluster::start_galera(nodes => 3)
#       or plan skip_all => $TavrelCluster::why;
#   # $g->{nodes}[i]: port, socket, dir, log, pid, name; $g->{connstr}[i]
#   # (the test user's connection string to node i), user, password,
#   # database, driver_name, odbcinst; $g->{stop}
#   TavrelCluster::galera_kill($g, $i);      # SIGKILL node i
#   TavrelCluster::galera_start($g, $i);     # (re)join node i, waits for sync
#   TavrelCluster::galera_wait_synced($g);   # every running node agrees
#
#   my $p = TavrelCluster::start_pg_standby()
#       or plan skip_all => $TavrelCluster::why;
#   # a PostgreSQL primary on 127.0.0.1 and a streaming standby on
#   # 127.0.0.2, both on one port: $p->{port}, $p->{hosts} = [primary,
#   # standby addresses], user, password, database; primary/standby
#   # records (dir, pid, log)
#   TavrelCluster::pg_stop_primary($p);      # fast shutdown of the primary
#   TavrelCluster::pg_promote($p);           # the standby becomes primary
#
# A missing package is a reason to skip ($why says which to install), or a
# failure where TAVREL_REQUIRE_BACKENDS asks for the back end (mariadb for
# Galera, postgres for the standby).
#
# Core Perl only.

use strict;
use warnings;
use POSIX ();
use Time::HiRes ();
use TavrelServer ();

our $why;
our $SYNC_TIMEOUT = 90;

my @GALERA_PROVIDERS = ('/usr/lib/galera/libgalera_smm.so', '/usr/lib/libgalera_smm.so',
                        '/usr/lib64/galera-4/libgalera_smm.so', '/usr/lib64/galera/libgalera_smm.so');

sub _missing {
    my ($backend, $what, $packages) = @_;
    my $msg = "$what not found; install with: apt-get install $packages";
    die "TavrelCluster: $msg (TAVREL_REQUIRE_BACKENDS is set)\n" if TavrelServer::required($backend);
    $why = $msg;
    return undef;
}

sub _provider {
    for my $p (@GALERA_PROVIDERS) { return $p if -f $p }
    return undef;
}

# --- MariaDB Galera ---------------------------------------------------------

sub galera_available {
    $why = undef;
    unless (TavrelServer::available('mariadb')) {
        $why = $TavrelServer::why;
        return undef;
    }
    _provider() or return _missing('mariadb', 'the Galera provider (libgalera_smm.so)', 'galera-4');
    TavrelServer::_which('rsync')
        or return _missing('mariadb', 'rsync (for the state transfer)', 'rsync');
    TavrelServer::_which('wsrep_sst_rsync')
        or return _missing('mariadb', 'wsrep_sst_rsync', 'mariadb-server');
    return 1;
}

sub _admin {
    my ($g, $i, $sql, $timeout) = @_;
    my $n = $g->{nodes}[$i];
    return TavrelServer::_run(dir => $n->{dir}, timeout => $timeout // 10, input => $sql,
        cmd => [$g->{bin}{client}, '--no-defaults', "--socket=$n->{socket}", '-uroot',
                '--batch', '--skip-column-names', '--connect-timeout=3']);
}

# Node i's wsrep status as a hash (undef when it does not answer).
sub galera_status {
    my ($g, $i) = @_;
    my ($st, $out) = _admin($g, $i, "SHOW GLOBAL STATUS LIKE 'wsrep_%';\n", 5);
    return undef if $st;
    my %s = map { split /\t/, $_, 2 } grep { /\t/ } split /\n/, $out;
    return \%s;
}

sub _node_args {
    my ($g, $i) = @_;
    my $n = $g->{nodes}[$i];
    my $addresses = join ',', map { "127.0.0.1:$_->{gport}" } @{ $g->{nodes} };
    return ('--no-defaults', "--datadir=$n->{dir}/data", "--tmpdir=$n->{dir}/tmp",
        '--innodb-log-file-size=8M', '--innodb-buffer-pool-size=16M',
        '--innodb-flush-log-at-trx-commit=0', '--innodb-doublewrite=0',
        '--innodb-buffer-pool-load-at-startup=0', '--innodb-buffer-pool-dump-at-shutdown=0',
        '--character-set-server=utf8mb4', '--collation-server=utf8mb4_general_ci',
        "--socket=$n->{socket}", "--port=$n->{port}", '--bind-address=127.0.0.1',
        "--pid-file=$n->{dir}/mariadbd.pid", "--log-error=$n->{log}",
        '--skip-name-resolve', '--max-connections=60',
        '--binlog-format=ROW', '--default-storage-engine=InnoDB',
        '--innodb-autoinc-lock-mode=2',
        '--wsrep-on=ON', "--wsrep-provider=$g->{provider}",
        "--wsrep-cluster-address=gcomm://$addresses",
        '--wsrep-cluster-name=tavrel', "--wsrep-node-name=$n->{name}",
        "--wsrep-node-address=127.0.0.1:$n->{gport}",
        "--wsrep-node-incoming-address=127.0.0.1:$n->{port}",
        '--wsrep-sst-method=rsync', "--wsrep-sst-receive-address=127.0.0.1:$n->{sport}",
        "--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:$n->{gport};"
            . "ist.recv_addr=127.0.0.1:$n->{iport};gcache.size=32M;"
            . "evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S",
        '--wsrep-slave-threads=2');
}

# Starts (or restarts) node i; the first of a new cluster bootstraps it.
sub galera_start {
    my ($g, $i, %opt) = @_;
    my $n = $g->{nodes}[$i];
    die "TavrelCluster: node $i is running\n" if $n->{pid};
    my @extra = $opt{bootstrap} ? ('--wsrep-new-cluster') : ();
    $n->{pid} = TavrelServer::_fork_exec(user => $g->{account}, home => $n->{dir},
        out => $n->{log}, deathsig => POSIX::SIGKILL(),
        cmd => [$g->{bin}{server}, _node_args($g, $i), @extra]);
    my $deadline = Time::HiRes::time() + $SYNC_TIMEOUT;
    while (1) {
        my $status = TavrelServer::_wait_exit($n->{pid}, 0);
        if (defined $status) {
            delete $n->{pid};
            die "TavrelCluster: galera node $i " . TavrelServer::_describe_status($status)
                . " while starting\n--- log ---\n" . TavrelServer::_tail(TavrelServer::slurp($n->{log}), 60);
        }
        my $s = galera_status($g, $i);
        last if $s && ($s->{wsrep_local_state_comment} // '') eq 'Synced'
            && ($s->{wsrep_ready} // '') eq 'ON';
        die "TavrelCluster: galera node $i not synced after $SYNC_TIMEOUT s\n--- log ---\n"
            . TavrelServer::_tail(TavrelServer::slurp($n->{log}), 60)
            if Time::HiRes::time() > $deadline;
        Time::HiRes::sleep(0.1);
    }
    galera_wait_synced($g) unless $opt{bootstrap};
    return 1;
}

# Waits until every running node is synced, ready and in one view (the
# same wsrep_cluster_conf_id and size).
sub galera_wait_synced {
    my ($g) = @_;
    my $deadline = Time::HiRes::time() + $SYNC_TIMEOUT;
    my $running = grep { $_->{pid} } @{ $g->{nodes} };
    while (1) {
        my (%conf, $ok);
        $ok = 1;
        for my $i (0 .. $#{ $g->{nodes} }) {
            next unless $g->{nodes}[$i]{pid};
            my $s = galera_status($g, $i);
            if (!$s || ($s->{wsrep_local_state_comment} // '') ne 'Synced'
                || ($s->{wsrep_ready} // '') ne 'ON' || ($s->{wsrep_cluster_size} // 0) != $running) {
                $ok = 0;
                last;
            }
            $conf{ $s->{wsrep_cluster_conf_id} } = 1;
        }
        return 1 if $ok && keys %conf == 1;
        die "TavrelCluster: the galera nodes did not agree within $SYNC_TIMEOUT s\n"
            if Time::HiRes::time() > $deadline;
        Time::HiRes::sleep(0.1);
    }
}

# Kills node i outright (SIGKILL): no goodbye to the others.
sub galera_kill {
    my ($g, $i) = @_;
    my $n = $g->{nodes}[$i];
    my $pid = delete $n->{pid} or return 0;
    kill 'KILL', $pid, TavrelServer::_descendants($pid);
    TavrelServer::_wait_exit($pid, 10);
    unlink "$n->{dir}/data/mysql.sock";
    return 1;
}

sub _galera_stop {
    my ($g) = @_;
    local ($?, $!, $@);
    for my $n (reverse @{ $g->{nodes} }) {
        my $pid = delete $n->{pid} or next;
        kill 'CONT', $pid, TavrelServer::_descendants($pid);
        kill 'KILL', $pid, TavrelServer::_descendants($pid);
        TavrelServer::_wait_exit($pid, 10);
    }
    if (my $dir = delete $g->{dir}) { TavrelServer::_remove_dir($dir, 'TavrelCluster') }
    delete $g->{server}{pid};
    TavrelServer::_stop($g->{server}) if $g->{server};
    return 1;
}

sub start_galera {
    my (%opt) = @_;
    my $count = $opt{nodes} // 3;
    galera_available() or return undef;
    my ($bin) = TavrelServer::_mariadb_bins();
    my $account = TavrelServer::_server_user();
    my $t0 = Time::HiRes::time();
    # The registered record: TavrelServer stops its directory at the end;
    # the nodes are stopped by our own stop, run from its END too.
    my $server = TavrelServer::_new_server('mariadb', 'galera', TavrelServer::driver_path('mariadb'),
        $account, stop_signal => 'KILL');
    my $g = { server => $server, dir => $server->{dir}, bin => $bin, account => $account,
              provider => _provider(), nodes => [],
              user => 'tavrel', password => $server->{password}, database => 'tavrel_test',
              driver_name => $server->{driver_name} };
    my %taken;
    my $port = sub {
        while (1) { my $p = TavrelServer::_free_port(); return $p unless $taken{$p}++ }
    };
    for my $i (0 .. $count - 1) {
        my $dir = "$server->{dir}/n$i";
        mkdir $dir, 0700 or die "TavrelCluster: $dir: $!\n";
        mkdir "$dir/tmp", 0700 or die "TavrelCluster: $dir/tmp: $!\n";
        TavrelServer::_give($account, $dir, "$dir/tmp");
        push @{ $g->{nodes} }, { name => "n$i", dir => $dir, socket => "$dir/s.sock",
            log => TavrelServer::_touch($account, "$dir/server.log"),
            port => $port->(), gport => $port->(), iport => $port->(), sport => $port->() };
    }
    my $stop = sub { _galera_stop($g) };
    $g->{stop} = $stop;
    # Stopping the registered record stops the nodes first.
    $server->{stop} = $stop;
    my $guard = TavrelCluster::Guard->new($g);
    $g->{guard} = $guard;

    for my $i (0 .. $count - 1) {
        my $n = $g->{nodes}[$i];
        my ($status, $out) = TavrelServer::_run(dir => $n->{dir}, user => $account, home => $n->{dir},
            timeout => 60, cmd => [$bin->{install}, '--no-defaults', "--datadir=$n->{dir}/data",
                "--tmpdir=$n->{dir}/tmp", '--innodb-log-file-size=8M',
                '--auth-root-authentication-method=normal', '--skip-test-db', '--skip-name-resolve']);
        if ($status) {
            $stop->();
            die "TavrelCluster: mariadb-install-db " . TavrelServer::_describe_status($status) . ": $out\n";
        }
    }
    eval {
        galera_start($g, 0, bootstrap => 1);
        my $sql = "CREATE DATABASE $g->{database} CHARACTER SET utf8mb4;\n";
        for my $host ('127.0.0.1', 'localhost') {
            $sql .= "CREATE USER '$g->{user}'\@'$host' IDENTIFIED BY '$g->{password}';\n"
                  . "GRANT ALL ON $g->{database}.* TO '$g->{user}'\@'$host';\n";
        }
        my ($st, $out) = _admin($g, 0, $sql, 30);
        die "TavrelCluster: creating the test user: $out\n" if $st;
        galera_start($g, $_) for 1 .. $count - 1;
        1;
    } or do {
        my $e = $@;
        $stop->();
        die $e;
    };
    $g->{connstr} = [map { galera_connstr($g, $_) } 0 .. $count - 1];
    (undef, $g->{odbcinst}) = TavrelServer::driver_entry('mariadb');
    $g->{startup_seconds} = sprintf '%.1f', Time::HiRes::time() - $t0;
    return $g;
}

sub galera_connstr {
    my ($g, $i, %extra) = @_;
    my $n = $g->{nodes}[$i];
    return TavrelServer::_connstr(Driver => $g->{driver_name}, Server => '127.0.0.1',
        Port => $n->{port}, Database => $g->{database}, UID => $g->{user}, PWD => $g->{password},
        CHARSET => 'utf8mb4', OPTION => 2, %extra);
}

# Runs SQL as root on node i; dies on failure; the output.
sub galera_sql {
    my ($g, $i, $sql) = @_;
    my ($st, $out) = _admin($g, $i, $sql, 30);
    die "TavrelCluster: SQL on node $i failed: $out\n" if $st;
    return $out;
}

# --- PostgreSQL primary and streaming standby --------------------------------

sub pg_available {
    $why = undef;
    unless (TavrelServer::available('postgres')) {
        $why = $TavrelServer::why;
        return undef;
    }
    my $bin = TavrelServer::_pg_bindir();
    -x "$bin/pg_basebackup" && -x "$bin/pg_ctl"
        or return _missing('postgres', 'pg_basebackup and pg_ctl', 'postgresql');
    # The standby listens on a second loopback address.
    socket(my $s, Socket::PF_INET(), Socket::SOCK_STREAM(), 0) or die "socket: $!\n";
    unless (bind($s, Socket::pack_sockaddr_in(0, Socket::inet_aton('127.0.0.2')))) {
        $why = "127.0.0.2 cannot be bound here ($!): the standby needs a second loopback address";
        return undef;
    }
    return 1;
}

sub _pg_server_cmd {
    my ($p, $node, $host) = @_;
    return ["$p->{bin}/postgres", '-D', "$node->{dir}/data",
            '-c', "listen_addresses=$host", '-c', "port=$p->{port}",
            '-c', "unix_socket_directories=$node->{dir}",
            '-c', 'fsync=off', '-c', 'full_page_writes=on', '-c', 'autovacuum=off',
            '-c', 'max_connections=40', '-c', 'shared_buffers=32MB',
            '-c', 'logging_collector=off', '-c', 'log_min_messages=warning',
            '-c', 'wal_level=replica', '-c', 'max_wal_senders=4', '-c', 'hot_standby=on',
            '-c', 'wal_receiver_status_interval=1s', '-c', 'wal_retrieve_retry_interval=200ms'];
}

sub _pg_launch {
    my ($p, $node, $host) = @_;
    $node->{pid} = TavrelServer::_fork_exec(user => $p->{account}, home => $node->{dir},
        out => $node->{log}, deathsig => POSIX::SIGQUIT(), cmd => _pg_server_cmd($p, $node, $host));
    my $deadline = Time::HiRes::time() + 30;
    while (1) {
        my $status = TavrelServer::_wait_exit($node->{pid}, 0);
        if (defined $status) {
            delete $node->{pid};
            return 'exited';
        }
        my ($st) = TavrelServer::_run(dir => $node->{dir}, timeout => 5,
            cmd => ["$p->{bin}/pg_isready", '-q', '-h', $node->{dir}, '-p', $p->{port}, '-t', '2']);
        return 'ready' if $st == 0;
        return 'late' if Time::HiRes::time() > $deadline;
        Time::HiRes::sleep(0.05);
    }
}

sub _pg_fail {
    my ($p, $what, $out) = @_;
    my $log = join '', map { "--- $_->{log} ---\n" . TavrelServer::_tail(TavrelServer::slurp($_->{log}), 40) }
        grep { $_->{log} } $p->{primary}, $p->{standby};
    _pg_stop($p);
    die "TavrelCluster: postgres standby pair: $what\n" . ($out // '') . $log;
}

sub pg_psql {
    my ($p, $node, $sql) = @_;
    my ($st, $out) = TavrelServer::_run(dir => $node->{dir}, timeout => 30, input => $sql,
        cmd => ["$p->{bin}/psql", '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', $node->{dir},
                '-p', $p->{port}, '-U', 'postgres', '-d', 'postgres']);
    return wantarray ? ($st, $out) : ($st ? undef : $out);
}

sub start_pg_standby {
    pg_available() or return undef;
    my $t0 = Time::HiRes::time();
    my $account = TavrelServer::_server_user();
    my $server = TavrelServer::_new_server('postgres', 'pgpair', TavrelServer::driver_path('postgres'),
        $account, stop_signal => 'INT');
    my $p = { server => $server, dir => $server->{dir}, bin => TavrelServer::_pg_bindir(),
              account => $account, user => 'tavrel', password => $server->{password},
              database => 'tavrel_test', driver_name => $server->{driver_name},
              hosts => ['127.0.0.1', '127.0.0.2'] };
    for my $role (qw(primary standby)) {
        my $dir = "$server->{dir}/$role";
        mkdir $dir, 0700 or die "TavrelCluster: $dir: $!\n";
        TavrelServer::_give($account, $dir);
        $p->{$role} = { dir => $dir, log => TavrelServer::_touch($account, "$dir/server.log") };
    }
    $server->{stop} = sub { _pg_stop($p) };
    $p->{stop} = $server->{stop};
    $p->{guard} = TavrelCluster::Guard->new($p);

    my ($st, $out) = TavrelServer::_run(dir => $p->{primary}{dir}, user => $account,
        home => $p->{primary}{dir}, timeout => 60,
        cmd => ["$p->{bin}/initdb", '-D', "$p->{primary}{dir}/data", '-U', 'postgres', '-E', 'UTF8',
                '--locale=C', '--auth-local=trust', '--auth-host=scram-sha-256', '--no-sync']);
    _pg_fail($p, 'initdb failed', $out) if $st;
    open my $hba, '>>', "$p->{primary}{dir}/data/pg_hba.conf" or _pg_fail($p, "pg_hba.conf: $!");
    print {$hba} "local replication all trust\n";
    close $hba;
    my $ready;
    for (1 .. 3) {
        $p->{port} = TavrelServer::_free_port();
        $ready = _pg_launch($p, $p->{primary}, '127.0.0.1');
        last if $ready eq 'ready';
    }
    _pg_fail($p, "the primary did not start ($ready)") unless $ready eq 'ready';
    ($st, $out) = pg_psql($p, $p->{primary},
        "CREATE ROLE $p->{user} LOGIN PASSWORD '$p->{password}';\n"
        . "CREATE DATABASE $p->{database} OWNER $p->{user};\n");
    _pg_fail($p, 'creating the test role', $out) if $st;
    ($st, $out) = TavrelServer::_run(dir => $p->{standby}{dir}, user => $account,
        home => $p->{standby}{dir}, timeout => 60,
        cmd => ["$p->{bin}/pg_basebackup", '-h', $p->{primary}{dir}, '-p', $p->{port}, '-U', 'postgres',
                '-D', "$p->{standby}{dir}/data", '-R', '-X', 'stream', '-c', 'fast']);
    _pg_fail($p, 'pg_basebackup failed', $out) if $st;
    $ready = _pg_launch($p, $p->{standby}, '127.0.0.2');
    _pg_fail($p, "the standby did not start ($ready)") unless $ready eq 'ready';
    # Streaming: the primary lists the standby's walreceiver.
    my $deadline = Time::HiRes::time() + 30;
    until ((pg_psql($p, $p->{primary}, "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming';\n") // '') =~ /^1/) {
        _pg_fail($p, 'the standby did not stream within 30 s') if Time::HiRes::time() > $deadline;
        Time::HiRes::sleep(0.1);
    }
    $p->{startup_seconds} = sprintf '%.1f', Time::HiRes::time() - $t0;
    (undef, $p->{odbcinst}) = TavrelServer::driver_entry('postgres');
    return $p;
}

# The test user's connection string to the given hosts (default: both, as
# one Servername list), with more attributes.
sub pg_connstr {
    my ($p, %extra) = @_;
    my $hosts = delete $extra{hosts} // $p->{hosts};
    return TavrelServer::_connstr(Driver => $p->{driver_name}, Servername => join(',', @$hosts),
        Port => $p->{port}, Database => $p->{database}, UID => $p->{user}, PWD => $p->{password},
        SSLmode => 'disable', %extra);
}

sub pg_stop_primary {
    my ($p, $signal) = @_;
    my $pid = delete $p->{primary}{pid} or return 0;
    kill $signal // 'INT', $pid;
    TavrelServer::_wait_exit($pid, 15) // do { kill 'KILL', $pid, TavrelServer::_descendants($pid) };
    return 1;
}

sub pg_promote {
    my ($p) = @_;
    my ($st, $out) = pg_psql($p, $p->{standby}, "SELECT pg_promote(true, 30);\n");
    die "TavrelCluster: promote failed: $out\n" if $st || $out !~ /^t/;
    return 1;
}

sub _pg_stop {
    my ($p) = @_;
    local ($?, $!, $@);
    for my $node (grep { $_ } $p->{standby}, $p->{primary}) {
        my $pid = delete $node->{pid} or next;
        kill 'CONT', $pid, TavrelServer::_descendants($pid);
        kill 'INT', $pid;
        if (!defined TavrelServer::_wait_exit($pid, 15)) {
            kill 'KILL', $pid, TavrelServer::_descendants($pid);
            TavrelServer::_wait_exit($pid, 5);
        }
    }
    if (my $dir = delete $p->{dir}) { TavrelServer::_remove_dir($dir, 'TavrelCluster') }
    if (my $s = delete $p->{server}) {
        delete $s->{pid};
        delete $s->{stop};
        TavrelServer::_stop($s);
    }
    return 1;
}

# Stops a cluster when its record goes, and at the latest at the process's
# end (TavrelServer's END stops the registered directory after it).
package TavrelCluster::Guard;

my %guarded;

sub new {
    my ($class, $c) = @_;
    my $self = bless { c => $c, owner => $$ }, $class;
    $guarded{"$self"} = $self;
    Scalar::Util::weaken($guarded{"$self"});
    return $self;
}

sub stop {
    my ($self) = @_;
    return unless $self->{owner} == $$ && $self->{c};
    my $c = delete $self->{c};
    $c->{stop}->() if $c->{stop};
}

sub DESTROY { $_[0]->stop }

END {
    for my $g (grep { $_ } values %guarded) { $g->stop }
}

require Scalar::Util;
require Socket;

1;
