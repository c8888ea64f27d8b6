package TavrelServer;

# Real database servers for the tests: each call starts a private server
# (or, for SQLite, a private database file) in its own temporary directory,
# listening only on 127.0.0.1 and a Unix socket there, with a test user and
# a random password made for this run. Everything is stopped and removed by
# the returned stop coderef, and at the latest when the process ends.
#
#   my $be = TavrelServer::start_backend('postgres')
#       or plan skip_all => $TavrelServer::why;
#   # $be: name, driver_name, driver_path, odbcinst (the section body),
#   #      connstr, dsn_attrs, log, dir, pid, user, password, database,
#   #      port, socket, server_user, startup_seconds, stop
#   # SQLite has only a database file: no log, pid, port or password.
#   admin_sql($be, $sql);   # runs SQL as the server's superuser (dies on failure)
#
# A back end whose driver or server binaries are missing is a reason to
# skip: start_backend returns undef and $why says what is missing and which
# package brings it. TAVREL_REQUIRE_BACKENDS makes that a failure instead:
# 1 (or "all") for every back end, or a list of names ("sqlite,postgres").
# TavrelTest::need_backend does the skipping for a test file.
#
# TAVREL_DRIVER_PATH and TAVREL_SERVER_PATH (colon-separated folders) replace
# the folders searched for the ODBC drivers and for the server binaries, so
# that a run can hide what is installed.
#
# Set TAVREL_KEEP_SERVERS=1 to keep the directories (and logs) after a stop.
#
# Core Perl only.

use strict;
use warnings;
use Exporter 'import';
use Config;
use Cwd ();
use File::Path ();
use File::Spec;
use File::Temp ();
use POSIX ();
use Socket qw(PF_INET SOCK_STREAM INADDR_LOOPBACK pack_sockaddr_in unpack_sockaddr_in);
use Time::HiRes ();

our @EXPORT_OK = qw(start_backend odbcinst_entries driver_entry driver_path backends slurp
    admin_sql signal_server);
# Whether a back end is there or required (see the top of this file).
push @EXPORT_OK, qw(available required driver_manager);

# Why the last start_backend (or available) returned undef: what is missing
# and the package to install.
our $why;

our $READY_TIMEOUT = 30;
our $STOP_TIMEOUT  = 15;

# The [section] names the tests register in their own odbcinst.ini, the
# library files that may hold each driver, and the packages that bring them.
my %DRIVER = (
    sqlite => {
        section => 'TavrelSQLite',
        description => 'SQLite3 ODBC driver',
        files => ['libsqlite3odbc.so'],
        package => 'libsqliteodbc',
    },
    postgres => {
        section => 'TavrelPG',
        description => 'PostgreSQL ODBC driver (ANSI)',
        # The ANSI build, so bytes pass through as they are; with the
        # Unicode one the manager would convert every string to UTF-16.
        files => ['psqlodbca.so'],
        package => 'odbc-postgresql',
    },
    mariadb => {
        section => 'TavrelMariaDB',
        description => 'MariaDB Connector/ODBC',
        files => ['libmaodbc.so', 'libmaodbc.so.3'],
        package => 'odbc-mariadb',
    },
);

sub backends { qw(sqlite postgres mariadb) }

# The driver manager the built module is linked against: 'iodbc' or
# 'unixodbc', read from the library's list of needed libraries (the tests
# write their configuration before the module makes its first call).
my $manager;
sub driver_manager {
    return $manager if defined $manager;
    my ($so) = grep { -f } map { "$_/auto/Tavrel/Tavrel.$Config{dlext}" } grep { !ref } @INC;
    $manager = 'unixodbc';
    if ($so && open my $fh, '<:raw', $so) {
        local $/;
        my $bytes = <$fh>;
        $manager = 'iodbc' if defined $bytes && $bytes =~ /\blibiodbc\.so/;
    }
    return $manager;
}

# Back ends that cannot work under a driver manager, and why: not a missing
# package, so a skip even where back ends are required.
my %UNFIT = (
    iodbc => {
        mariadb => 'MariaDB Connector/ODBC is built for unixODBC (it links libodbcinst.so.2, and'
            . ' its wide calls take 2-byte SQLWCHAR where iODBC passes 4-byte wchar_t): under'
            . ' iODBC its answers arrive garbled',
    },
);

sub _unfit {
    my ($name) = @_;
    my $reason = $UNFIT{ driver_manager() }{$name} or return 0;
    $why = $reason;
    return 1;
}

# Whether a missing back end fails rather than skips (TAVREL_REQUIRE_BACKENDS).
sub required {
    my ($name) = @_;
    my $want = $ENV{TAVREL_REQUIRE_BACKENDS} // '';
    return 0 if $want eq '' || $want eq '0';
    return 1 if $want eq '1' || lc $want eq 'all';
    return scalar grep { $_ eq $name } split /[\s,]+/, $want;
}

# True when the back end's driver and binaries are there (nothing is
# started); else undef with $why set. Dies like start_backend when the back
# end is required.
sub available {
    my ($name) = @_;
    $why = undef;
    $DRIVER{$name // ''}
        or die "TavrelServer: unknown back end '" . ($name // '') . "' (known: @{[backends()]})\n";
    return undef if _unfit($name);
    _driver_or_skip($name) or return undef;
    if ($name eq 'postgres') {
        _pg_bindir() or return _pg_missing();
    } elsif ($name eq 'mariadb') {
        my ($bin, $missing) = _mariadb_bins();
        return $missing->() unless $bin;
    }
    return 1;
}

my %STARTER = (
    sqlite   => \&_start_sqlite,
    postgres => \&_start_postgres,
    mariadb  => \&_start_mariadb,
);

# Servers still running, so that END can stop them when a test dies.
my %live;
my $serial = 0;

# %opt: server_args => [...] appended to the server's command line (for
# PostgreSQL e.g. ('-c', 'statement_timeout=5s'), for MariaDB '--opt=val').
sub start_backend {
    my ($name, %opt) = @_;
    $why = undef;
    my $start = $STARTER{$name // ''}
        or die "TavrelServer: unknown back end '" . ($name // '') . "' (known: @{[backends()]})\n";
    return undef if _unfit($name);
    my $t0 = Time::HiRes::time();
    my $be = $start->(%opt) or return undef;
    $be->{startup_seconds} = sprintf '%.2f', Time::HiRes::time() - $t0;
    return $be;
}

# Runs SQL text as the server's superuser, through the trusted socket with
# the server's own client (for roles and users a test makes); dies with the
# client's output when it fails.
sub admin_sql {
    my ($be, $sql) = @_;
    my $cmd = $be->{admin_cmd}
        or die "TavrelServer: no superuser client for the $be->{name} back end\n";
    my ($status, $out) = _run(dir => $be->{dir}, timeout => 30, input => $sql, cmd => $cmd);
    die "TavrelServer: $be->{name} superuser SQL failed (" . _describe_status($status)
        . "): $out\n" if $status;
    return $out;
}

# Text of odbcinst.ini sections for the given back ends (names, or what
# start_backend returned); a missing driver library dies here, since a
# caller asks for entries only for back ends it is going to use.
sub odbcinst_entries {
    my @names = map { ref $_ ? $_->{name} : $_ } @_;
    my $text = '';
    for my $name (@names) {
        my ($section, $body) = driver_entry($name);
        $text .= "[$section]\n$body\n";
    }
    return $text;
}

# (section name, section body without the [header]) for one back end.
sub driver_entry {
    my ($name) = @_;
    my $d = $DRIVER{$name} or die "TavrelServer: unknown back end '$name'\n";
    my $path = driver_path($name)
        or die "TavrelServer: the $name ODBC driver is missing: apt-get install $d->{package}\n";
    return ($d->{section}, "Description=$d->{description}\nDriver=$path\n");
}

sub _driver_dirs {
    return grep { length } split /:/, $ENV{TAVREL_DRIVER_PATH} if defined $ENV{TAVREL_DRIVER_PATH};
    return (glob('/usr/lib/*-linux-gnu*/odbc'), '/usr/lib/odbc', '/usr/lib64',
            '/usr/lib64/odbc', '/usr/local/lib', '/usr/local/lib/odbc');
}

# The driver's library; undef when it is not installed, or cannot work
# under the module's driver manager.
sub driver_path {
    my ($name) = @_;
    return undef if $UNFIT{ driver_manager() }{$name};
    for my $file (@{ $DRIVER{$name}{files} }) {
        for my $dir (_driver_dirs()) {
            my $path = "$dir/$file";
            return $path if -f $path;
        }
    }
    return undef;
}

# Something missing: a reason to skip, or a failure where the back end is
# required.
sub _missing {
    my ($name, $what, $packages) = @_;
    my $msg = "$what not found; install with: apt-get install $packages";
    die "TavrelServer: $msg (TAVREL_REQUIRE_BACKENDS is set)\n" if required($name);
    $why = $msg;
    return undef;
}

sub _server_dirs {
    return grep { length } split /:/, $ENV{TAVREL_SERVER_PATH} if defined $ENV{TAVREL_SERVER_PATH};
    return (split(/:/, $ENV{PATH} // ''), '/usr/sbin', '/usr/bin', '/sbin', '/bin');
}

sub _which {
    my (@names) = @_;
    for my $name (@names) {
        for my $dir (_server_dirs()) {
            next unless length $dir;
            my $path = "$dir/$name";
            return $path if -f $path && -x _;
        }
    }
    return undef;
}

# Letters and digits only, so it needs no quoting in a connection string,
# in SQL or in an odbc.ini line.
sub _password {
    my @chars = ('A' .. 'Z', 'a' .. 'z', '0' .. '9');
    my $bytes = '';
    if (open my $fh, '<:raw', '/dev/urandom') {
        read($fh, $bytes, 24);
        close $fh;
    }
    $bytes = join '', map { chr int rand 256 } 1 .. 24 if length($bytes) < 24;
    return join '', map { $chars[ord($_) % @chars] } split //, $bytes;
}

sub _free_port {
    socket(my $sock, PF_INET, SOCK_STREAM, 0) or die "TavrelServer: socket: $!\n";
    bind($sock, pack_sockaddr_in(0, INADDR_LOOPBACK)) or die "TavrelServer: bind: $!\n";
    my ($port) = unpack_sockaddr_in(getsockname($sock));
    close $sock;
    return $port;
}

# PostgreSQL refuses to run as root and MariaDB wants to be told to, so as
# root the servers run as an unprivileged account.
sub _server_user {
    return undef if $> != 0;
    for my $name ('nobody') {
        my @pw = getpwnam($name) or next;
        return { name => $name, uid => $pw[2], gid => $pw[3] };
    }
    die "TavrelServer: running as root, but there is no unprivileged account 'nobody' to run the server as\n";
}

sub _traversable {
    my ($path) = @_;
    $path = Cwd::abs_path($path) // return 0;
    my @parts = File::Spec->splitdir($path);
    for my $i (1 .. $#parts) {
        my $dir = File::Spec->catdir('/', @parts[1 .. $i]);
        my @st = stat $dir or return 0;
        return 0 unless $st[2] & 01;
    }
    return 1;
}

# A fresh directory the server account owns. Kept short: Unix socket paths
# are limited to about 100 bytes.
sub _make_dir {
    my ($tag, $user) = @_;
    my $base;
    for my $candidate (File::Spec->tmpdir, '/tmp') {
        next unless -d $candidate && -w _;
        next if length($candidate) > 60;
        next if $user && !_traversable($candidate);
        $base = $candidate;
        last;
    }
    die "TavrelServer: no temporary directory usable for a server (TMPDIR too long, not writable"
        . ($user ? " or not traversable for $user->{name}" : '') . ")\n" unless $base;
    my $dir = File::Temp::tempdir("tavrel-$tag-XXXXXX", DIR => $base);
    $dir = Cwd::abs_path($dir);
    chmod 0700, $dir or die "TavrelServer: chmod $dir: $!\n";
    _give($user, $dir);
    return $dir;
}

sub _give {
    my ($user, @paths) = @_;
    return unless $user;
    chown $user->{uid}, $user->{gid}, @paths
        or die "TavrelServer: chown @paths to $user->{name}: $!\n";
}

sub _touch {
    my ($user, $path) = @_;
    open my $fh, '>>', $path or die "TavrelServer: $path: $!\n";
    close $fh;
    _give($user, $path);
    return $path;
}

# A file's whole text; '' when it cannot be read.
sub slurp {
    my ($path) = @_;
    open my $fh, '<', $path or return '';
    local $/;
    my $text = <$fh>;
    return $text // '';
}

sub _tail {
    my ($text, $lines) = @_;
    return '' unless $text =~ /\S/;
    my @l = split /\n/, $text;
    splice @l, 0, @l - $lines if @l > $lines;
    return join("\n", @l) . "\n";
}

# Best effort: have the kernel signal the server if this test process is
# killed outright (no END block runs then). prctl(PR_SET_PDEATHSIG) is
# cleared by a change of credentials, so this comes after dropping them.
my %PRCTL_NR = (x86_64 => 157, aarch64 => 167);
sub _die_with_parent {
    my ($signal) = @_;
    my ($arch) = $Config{archname} =~ /^([^-]+)-linux/ or return;
    my $nr = $PRCTL_NR{$arch} or return;
    syscall($nr, 1, $signal);
}

# Runs in a forked child: own session (so the whole server can be killed
# as a process group), plain environment, then the server account.
sub _child_prepare {
    my (%o) = @_;
    POSIX::setsid();
    if (defined $o{stdin}) {
        open STDIN, '<', $o{stdin} or die "$o{stdin}: $!\n";
    } else {
        open STDIN, '<', '/dev/null' or die "/dev/null: $!\n";
    }
    open STDOUT, '>>', $o{out} or die "$o{out}: $!\n";
    open STDERR, '>&', \*STDOUT or die "stderr: $!\n";
    delete @ENV{ grep { /^(?:PG|MYSQL|MARIADB|ODBC)/ } keys %ENV };
    delete @ENV{qw(LD_PRELOAD LD_LIBRARY_PATH ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS)};
    $ENV{LC_ALL} = 'C';
    $ENV{TZ} = 'UTC';
    if (my $u = $o{user}) {
        $ENV{HOME} = $o{home} if $o{home};
        POSIX::setgid($u->{gid}) or die "setgid: $!\n";
        $) = "$u->{gid} $u->{gid}";
        POSIX::setuid($u->{uid}) or die "setuid: $!\n";
        die "could not become $u->{name}\n" if $< != $u->{uid} || $> != $u->{uid};
    }
    _die_with_parent($o{deathsig}) if $o{deathsig};
}

sub _fork_exec {
    my (%o) = @_;
    my $pid = fork;
    die "TavrelServer: fork: $!\n" unless defined $pid;
    return $pid if $pid;
    eval {
        _child_prepare(%o);
        # Servers and their tools are not under test: no preloads (the
        # sanitizer or fault runs of the suite) reach them.
        delete @ENV{qw(LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
            TAVREL_FAULT TAVREL_FAULT_DIAG TAVREL_FAULT_LOG TAVREL_FAULT_COUNTS)};
        exec { $o{cmd}[0] } @{ $o{cmd} } or die "exec $o{cmd}[0]: $!\n";
    };
    print STDERR "TavrelServer child: $@";
    POSIX::_exit(127);
}

# A command that runs to completion: (exit status or -1 on time-out, output).
sub _run {
    my (%o) = @_;
    my $out = "$o{dir}/.run-" . ++$serial . '.out';
    _touch($o{user}, $out);
    my $stdin;
    if (defined $o{input}) {
        $stdin = "$o{dir}/.run-$serial.in";
        open my $fh, '>', $stdin or die "TavrelServer: $stdin: $!\n";
        print {$fh} $o{input};
        close $fh;
        chmod 0600, $stdin;
        _give($o{user}, $stdin);
    }
    my $pid = _fork_exec(%o, out => $out, stdin => $stdin);
    my $status = _wait_exit($pid, $o{timeout} // 60);
    if (!defined $status) {
        kill 'KILL', -$pid, $pid;
        waitpid $pid, 0;
        $status = -1;
    }
    my $text = slurp($out);
    unlink grep { defined } $out, $stdin;
    return ($status, $text);
}

# The exit status once the child has ended, or undef if it is still
# running after $timeout seconds (0: just look).
# Removes a stopped server's directory, or keeps it (and says so, in the
# name of `who`) under TAVREL_KEEP_SERVERS.
sub _remove_dir {
    my ($dir, $who) = @_;
    if ($ENV{TAVREL_KEEP_SERVERS}) {
        print STDERR "# $who: keeping $dir\n";
    } else {
        File::Path::remove_tree($dir, { safe => 0 });
    }
}

sub _wait_exit {
    my ($pid, $timeout) = @_;
    my $deadline = Time::HiRes::time() + $timeout;
    while (1) {
        my $r = waitpid $pid, POSIX::WNOHANG();
        return $? if $r == $pid;
        # Reaped by someone else (or SIGCHLD ignored): judge by existence.
        if ($r == -1) {
            return 0 unless kill 0, $pid;
        }
        return undef if Time::HiRes::time() >= $deadline;
        Time::HiRes::sleep(0.02);
    }
}

sub _describe_status {
    my ($status) = @_;
    return 'timed out' if $status == -1;
    return 'was killed by signal ' . ($status & 127) if $status & 127;
    return 'exited with status ' . ($status >> 8);
}

# Polls until $ready->() is true; dies with the log if the server exits or
# does not become ready in time. Returns 'rebind' when the server died
# because its port was taken in the meantime.
sub _await {
    my ($s, $ready) = @_;
    my $deadline = Time::HiRes::time() + $READY_TIMEOUT;
    while (1) {
        my $status = _wait_exit($s->{pid}, 0);
        if (defined $status) {
            delete $s->{pid};
            my $log = substr(slurp($s->{log}), $s->{log_offset} // 0);
            return 'rebind' if $log =~ /Address already in use|could not bind|Can't start server: Bind/i;
            _fail($s, "the server " . _describe_status($status) . " while starting");
        }
        return 'ready' if $ready->();
        _fail($s, "the server was not ready after $READY_TIMEOUT seconds")
            if Time::HiRes::time() >= $deadline;
        Time::HiRes::sleep(0.05);
    }
}

sub _fail {
    my ($s, $what, $output) = @_;
    my $log = -e ($s->{log} // '') ? _tail(slurp($s->{log}), 80) : '';
    my $msg = "TavrelServer: $s->{name}: $what\n";
    $msg .= "--- output ---\n" . _tail($output, 80) if defined $output && length $output;
    $msg .= "--- server log $s->{log} ---\n$log" if length $log;
    _stop($s);
    die $msg;
}

sub _register {
    my ($s) = @_;
    $s->{owner} = $$;
    $s->{id} = ++$serial;
    $live{ $s->{id} } = $s;
    _catch_signals();
    $s->{stop} = sub { _stop($s) };
    return $s;
}

# The record of a server about to start: its account, a fresh password, its
# own directory and log, registered so that it is stopped whatever happens.
sub _new_server {
    my ($name, $tag, $driver, $user, %extra) = @_;
    my $s = {
        name => $name,
        driver_name => $DRIVER{$name}{section},
        driver_path => $driver,
        user => 'tavrel',
        password => _password(),
        database => 'tavrel_test',
        server_user => $user ? $user->{name} : scalar getpwuid($>),
        %extra,
    };
    $s->{dir} = _make_dir($tag, $user);
    _register($s);
    $s->{log} = _touch($user, "$s->{dir}/server.log");
    return $s;
}

# Sends $signal to every process of a server (the postmaster and its
# backends, or mariadbd): STOP leaves a server whose kernel still accepts
# connections and acknowledges packets but which never answers; CONT lets
# it go on. The number of processes signalled; 0 for SQLite.
sub signal_server {
    my ($s, $signal) = @_;
    my $pid = $s->{pid} or return 0;
    my @pids = ($pid, _descendants($pid));
    my $sent = kill $signal, @pids;
    # A stop reaches a process's threads one by one, each when it next runs:
    # on a loaded machine one of them could still answer a request sent
    # right after. Wait (a few seconds at most) until every one is stopped.
    _wait_stopped(@pids) if $signal =~ /^(?:SIG)?STOP$/;
    return $sent;
}

sub _wait_stopped {
    my @pids = @_;
    my $deadline = Time::HiRes::time() + 5;
    while (Time::HiRes::time() < $deadline) {
        my $running = 0;
        for my $stat (map { glob "/proc/$_/task/*/stat" } @pids) {
            open my $fh, '<', $stat or next;
            my $line = <$fh> // next;
            # The state follows the command name in parentheses.
            $running++ if $line =~ /\)\s+(\S)/ && $1 ne 'T' && $1 ne 't' && $1 ne 'Z';
        }
        return 1 unless $running;
        Time::HiRes::sleep(0.01);
    }
    return 0;
}

sub _stop {
    my ($s) = @_;
    local ($?, $!, $@);
    if (my $pid = delete $s->{pid}) {
        kill 'CONT', $pid, _descendants($pid);    # a test may have stopped it
        kill $s->{stop_signal} // 'TERM', $pid;
        if (!defined _wait_exit($pid, $STOP_TIMEOUT)) {
            # PostgreSQL's children each start a session of their own, so
            # the process group alone does not reach them.
            my @kids = _descendants($pid);
            kill 'KILL', -$pid, $pid, @kids;
            _wait_exit($pid, 5);
        }
        kill 'KILL', -$pid if kill 0, -$pid;
    }
    if (my $dir = delete $s->{dir}) { _remove_dir($dir, 'TavrelServer') }
    delete $live{ $s->{id} } if defined $s->{id};
    return 1;
}

sub _descendants {
    my ($root) = @_;
    my %children;
    for my $stat (glob '/proc/[0-9]*/stat') {
        my $text = slurp($stat);
        # pid (comm) state ppid ...; comm may hold spaces and parentheses.
        $text =~ /^(\d+) \(.*\) \S+ (\d+)/s or next;
        push @{ $children{$2} }, $1;
    }
    my @found;
    my @queue = ($root);
    while (defined(my $p = shift @queue)) {
        my @c = @{ $children{$p} || [] };
        push @found, @c;
        push @queue, @c;
    }
    return @found;
}

# A test killed by INT/TERM/HUP should still stop its servers: exiting runs
# the END blocks. Only where nobody has set a handler of their own.
my $signals_caught;
sub _catch_signals {
    return if $signals_caught++;
    for my $sig (qw(INT TERM HUP)) {
        next if defined $SIG{$sig} && $SIG{$sig} ne 'DEFAULT' && $SIG{$sig} ne '';
        my $num = POSIX->can("SIG$sig")->();
        $SIG{$sig} = sub { exit(128 + $num) };
    }
}

END {
    local ($?, $!, $@);
    for my $s (values %live) {
        _stop($s) if $s->{owner} == $$;
    }
}

sub _driver_or_skip {
    my ($name) = @_;
    my $path = driver_path($name);
    return $path if $path;
    _missing($name, "the $DRIVER{$name}{description} ($DRIVER{$name}{files}[0])", $DRIVER{$name}{package});
    return undef;
}

sub _connstr {
    my (@pairs) = @_;
    my $text = '';
    while (my ($k, $v) = splice @pairs, 0, 2) {
        $text .= "$k=$v;";
    }
    return $text;
}

# --- SQLite: no server, just a fresh file ---------------------------------

sub _start_sqlite {
    my $path = _driver_or_skip('sqlite') or return undef;
    my $s = {
        name => 'sqlite',
        driver_name => $DRIVER{sqlite}{section},
        driver_path => $path,
        log => undef,
    };
    $s->{dir} = _make_dir('sqlite', undef);
    _register($s);
    $s->{database} = "$s->{dir}/test.db";
    $s->{connstr} = _connstr(Driver => $s->{driver_name}, Database => $s->{database});
    $s->{dsn_attrs} = { Driver => $s->{driver_name}, Database => $s->{database} };
    (undef, $s->{odbcinst}) = driver_entry('sqlite');
    return $s;
}

# --- PostgreSQL -------------------------------------------------------------

sub _pg_bindir {
    my @dirs;
    push @dirs, $ENV{TAVREL_PG_BINDIR} if $ENV{TAVREL_PG_BINDIR};
    if (defined $ENV{TAVREL_SERVER_PATH}) {
        push @dirs, _server_dirs();
    } else {
        # Newest installed major version first.
        push @dirs, map { $_->[1] }
            sort { $b->[0] <=> $a->[0] }
            map { m{/postgresql/(\d+)(?:\.\d+)?/bin$} ? [$1, $_] : () }
            glob('/usr/lib/postgresql/*/bin');
        push @dirs, grep { length } split /:/, $ENV{PATH} // '';
    }
    for my $dir (@dirs) {
        return $dir if -x "$dir/initdb" && -x "$dir/postgres" && -x "$dir/psql" && -x "$dir/pg_isready";
    }
    return undef;
}

sub _pg_missing {
    return _missing('postgres', 'PostgreSQL server binaries (initdb, postgres, psql, pg_isready)',
                    'postgresql');
}

sub _start_postgres {
    my (%opt) = @_;
    my $bin = _pg_bindir() or return _pg_missing();
    my $driver = _driver_or_skip('postgres') or return undef;

    my $user = _server_user();
    # INT is the fast shutdown: the data is thrown away anyway.
    my $s = _new_server('postgres', 'pg', $driver, $user, stop_signal => 'INT');
    my $dir = $s->{dir};
    $s->{socket} = $dir;

    my ($status, $out) = _run(
        dir => $dir, user => $user, home => $dir, timeout => 60,
        cmd => ["$bin/initdb", '-D', "$dir/data", '-U', 'postgres', '-E', 'UTF8',
                '--locale=C', '--auth-local=trust', '--auth-host=scram-sha-256', '--no-sync']);
    _fail($s, "initdb " . _describe_status($status), $out) if $status;

    for my $attempt (1 .. 3) {
        $s->{port} = _free_port();
        $s->{log_offset} = -s $s->{log};
        $s->{pid} = _fork_exec(
            user => $user, home => $dir, out => $s->{log}, deathsig => POSIX::SIGQUIT(),
            cmd => ["$bin/postgres", '-D', "$dir/data",
                    '-c', 'listen_addresses=127.0.0.1',
                    '-c', "port=$s->{port}",
                    '-c', "unix_socket_directories=$dir",
                    '-c', 'fsync=off',
                    '-c', 'synchronous_commit=off',
                    '-c', 'full_page_writes=off',
                    '-c', 'autovacuum=off',
                    '-c', 'max_connections=50',
                    '-c', 'shared_buffers=32MB',
                    '-c', 'logging_collector=off',
                    '-c', 'log_min_messages=warning',
                    '-c', 'log_connections=off',
                    @{ $opt{server_args} || [] }]);
        my $state = _await($s, sub {
            my ($st) = _run(dir => $dir, timeout => 5,
                cmd => ["$bin/pg_isready", '-q', '-h', $dir, '-p', $s->{port}, '-t', '2']);
            return $st == 0;
        });
        last if $state eq 'ready';
        _fail($s, "could not bind a port after $attempt attempts") if $attempt == 3;
    }

    my $sql = "CREATE ROLE $s->{user} LOGIN PASSWORD '$s->{password}';\n"
            . "CREATE DATABASE $s->{database} OWNER $s->{user};\n";
    $s->{admin_cmd} = ["$bin/psql", '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', $dir,
                       '-p', $s->{port}, '-U', 'postgres', '-d', 'postgres'];
    ($status, $out) = _run(dir => $dir, timeout => 30, input => $sql, cmd => $s->{admin_cmd});
    _fail($s, "creating the test role and database: psql " . _describe_status($status), $out)
        if $status;

    # Password (SCRAM) authentication over TCP on the loopback address;
    # the socket is trusted for the set-up above only.
    $s->{connstr} = _connstr(
        Driver => $s->{driver_name}, Server => '127.0.0.1', Port => $s->{port},
        Database => $s->{database}, UID => $s->{user}, PWD => $s->{password},
        SSLmode => 'disable');
    $s->{dsn_attrs} = {
        Driver => $s->{driver_name}, Servername => '127.0.0.1', Port => $s->{port},
        Database => $s->{database}, Username => $s->{user}, Password => $s->{password},
        SSLmode => 'disable',
    };
    (undef, $s->{odbcinst}) = driver_entry('postgres');
    return $s;
}

# --- MariaDB ----------------------------------------------------------------

# ({ server, install, client, admin } paths, undef) or (undef, a coderef
# that reports what is missing).
sub _mariadb_bins {
    my %bin = (
        server  => _which('mariadbd', 'mysqld'),
        install => _which('mariadb-install-db', 'mysql_install_db'),
        client  => _which('mariadb', 'mysql'),
        admin   => _which('mariadb-admin', 'mysqladmin'),
    );
    my @missing = grep { !$bin{$_} } qw(server install client admin);
    return (\%bin, undef) unless @missing;
    return (undef, sub {
        _missing('mariadb', "MariaDB binaries (" . join(', ', map {
                { server => 'mariadbd', install => 'mariadb-install-db', client => 'mariadb',
                  admin => 'mariadb-admin' }->{$_} } @missing) . ")",
            'mariadb-server-core mariadb-client');
    });
}

sub _start_mariadb {
    my (%opt) = @_;
    my ($binref, $missing) = _mariadb_bins();
    return $missing->() unless $binref;
    my %bin = %$binref;
    my $driver = _driver_or_skip('mariadb') or return undef;

    my $user = _server_user();
    my $s = _new_server('mariadb', 'maria', $driver, $user, stop_signal => 'TERM');
    my $dir = $s->{dir};
    $s->{socket} = "$dir/mysqld.sock";
    mkdir "$dir/tmp", 0700 or die "TavrelServer: $dir/tmp: $!\n";
    _give($user, "$dir/tmp");

    # Small InnoDB files and no durability: start-up and shutdown in well
    # under a second. The same sizes at install and at start, or the server
    # resizes its redo log on first start.
    my @common = ('--no-defaults', "--datadir=$dir/data", "--tmpdir=$dir/tmp",
        '--innodb-log-file-size=8M', '--innodb-buffer-pool-size=16M',
        '--innodb-flush-log-at-trx-commit=0', '--innodb-doublewrite=0',
        '--innodb-buffer-pool-load-at-startup=0', '--innodb-buffer-pool-dump-at-shutdown=0',
        '--character-set-server=utf8mb4', '--collation-server=utf8mb4_general_ci');

    my ($status, $out) = _run(
        dir => $dir, user => $user, home => $dir, timeout => 60,
        cmd => [$bin{install}, @common, '--auth-root-authentication-method=normal',
                '--skip-test-db', '--skip-name-resolve']);
    _fail($s, "mariadb-install-db " . _describe_status($status), $out) if $status;

    for my $attempt (1 .. 3) {
        $s->{port} = _free_port();
        $s->{log_offset} = -s $s->{log};
        $s->{pid} = _fork_exec(
            user => $user, home => $dir, out => $s->{log}, deathsig => POSIX::SIGKILL(),
            cmd => [$bin{server}, @common,
                    "--socket=$s->{socket}", "--port=$s->{port}", '--bind-address=127.0.0.1',
                    "--pid-file=$dir/mariadbd.pid", "--log-error=$s->{log}",
                    '--skip-name-resolve', '--innodb-fast-shutdown=2',
                    '--max-connections=50',
                    @{ $opt{server_args} || [] }]);
        my $state = _await($s, sub {
            my ($st) = _run(dir => $dir, timeout => 5,
                cmd => [$bin{admin}, '--no-defaults', "--socket=$s->{socket}", '-uroot',
                        '--connect-timeout=2', 'ping']);
            return $st == 0;
        });
        last if $state eq 'ready';
        _fail($s, "could not bind a port after $attempt attempts") if $attempt == 3;
    }

    # Both hosts: TCP connections arrive as 127.0.0.1 (no name
    # resolution), socket ones as localhost.
    my $sql = "CREATE DATABASE $s->{database} CHARACTER SET utf8mb4;\n";
    for my $host ('127.0.0.1', 'localhost') {
        $sql .= "CREATE USER '$s->{user}'\@'$host' IDENTIFIED BY '$s->{password}';\n"
              . "GRANT ALL ON $s->{database}.* TO '$s->{user}'\@'$host';\n";
    }
    $s->{admin_cmd} = [$bin{client}, '--no-defaults', "--socket=$s->{socket}", '-uroot', '--batch'];
    ($status, $out) = _run(dir => $dir, timeout => 30, input => $sql, cmd => $s->{admin_cmd});
    _fail($s, "creating the test user and database: mariadb " . _describe_status($status), $out)
        if $status;

    # OPTION=2 (FOUND_ROWS): an UPDATE counts the rows it matched, as on
    # the other back ends, not only those whose values changed.
    $s->{connstr} = _connstr(
        Driver => $s->{driver_name}, Server => '127.0.0.1', Port => $s->{port},
        Database => $s->{database}, UID => $s->{user}, PWD => $s->{password},
        CHARSET => 'utf8mb4', OPTION => 2);
    $s->{dsn_attrs} = {
        Driver => $s->{driver_name}, Server => '127.0.0.1', Port => $s->{port},
        Database => $s->{database}, User => $s->{user}, Password => $s->{password},
        Charset => 'utf8mb4', Option => 2,
    };
    (undef, $s->{odbcinst}) = driver_entry('mariadb');
    return $s;
}

1;
