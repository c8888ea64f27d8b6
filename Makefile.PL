use strict;
use warnings;
use ExtUtils::MakeMaker;
use Config;
use File::Spec;
use File::Temp ();

# Our own arguments, taken off before MakeMaker sees the rest:
#   ODBC_DM=unixodbc|iodbc   the driver manager (also from the environment)
#   CXX=compiler             the C++ compiler (also from the environment)
my %arg;
@ARGV = grep { /^(ODBC_DM|CXX)=(.*)$/s ? (($arg{$1} = $2), 0) : 1 } @ARGV;
my $want_dm = lc(defined $arg{ODBC_DM} ? $arg{ODBC_DM} : defined $ENV{ODBC_DM} ? $ENV{ODBC_DM} : '');
if (length $want_dm && $want_dm !~ /^(?:unixodbc|iodbc)$/) {
    print STDERR "ODBC_DM is '$want_dm': it takes unixodbc or iodbc.\n";
    exit 1;
}

# Where the driver manager is. unixODBC: ODBC_HOME (one built elsewhere:
# $ODBC_HOME/include, $ODBC_HOME/lib), then what odbc_config or pkg-config
# odbc answer, then the compiler's and linker's own search lists from
# perl's configuration. iODBC: ODBC_HOME, iodbc-config, pkg-config
# libiodbc. unixODBC is taken unless ODBC_DM asks for iODBC or iODBC is the
# only one found. Each answer is checked: sql.h in an include folder, the
# library in a library folder. MakeMaker only warns about a missing library
# and the module then fails at load time; stop here with a clear message
# instead.
my (@looked, $odbc);

sub words { grep { length } split ' ', defined $_[0] ? $_[0] : '' }

sub tool {
    my (@cmd) = @_;
    my $path = (grep { -x "$_/$cmd[0]" } File::Spec->path)[0];
    defined $path or return undef;
    my $out = `@cmd 2>/dev/null`;
    return $? == 0 ? $out : undef;
}

my %DM = (
    unixodbc => { name => 'unixODBC', lib => 'odbc',  package => 'unixodbc-dev' },
    iodbc    => { name => 'iODBC',    lib => 'iodbc', package => 'libiodbc2-dev' },
);

# Checks one candidate: the first include folder with sql.h and the first
# library folder with lib<name>.so*, searched after the candidate's own.
sub candidate {
    my ($dm, $source, $cflags, $libs, %opt) = @_;
    my $lib = $DM{$dm}{lib};
    my @inc = map { /^-I(.+)/ ? $1 : () } words($cflags);
    my @lib = map { /^-L(.+)/ ? $1 : () } words($libs);
    unless ($opt{only}) {
        # iODBC's headers share their names with unixODBC's: only its own
        # folders count.
        push @inc, words($Config{incpth}), '/usr/include' if $dm eq 'unixodbc';
        push @lib, words($Config{libpth});
    }
    my ($incdir) = grep { -f "$_/sql.h" } @inc;
    my ($libdir) = grep { my $d = $_; grep { -e } glob "$d/lib$lib.so*" } @lib;
    push @looked, "$DM{$dm}{name}, $source: sql.h " . ($incdir ? "found in $incdir" : "not in @inc")
        . "; lib$lib.so* " . ($libdir ? "found in $libdir" : "not in @lib");
    return undef unless $incdir && $libdir;
    my @other = grep { !/^-I/ } words($cflags);
    my @links = grep { !/^-L/ } words($libs);
    @links = ("-l$lib") unless grep { $_ eq "-l$lib" } @links;
    return {
        dm     => $dm,
        source => $source,
        inc    => (grep { $_ eq $incdir } words($Config{incpth}), '/usr/include')
            ? '' : "-I$incdir",
        define => join(' ', @other),
        libs   => join(' ', ((grep { $_ eq $libdir } words($Config{libpth})) ? () : "-L$libdir"),
            @links),
    };
}

sub find_unixodbc {
    if (defined $ENV{ODBC_HOME} && length $ENV{ODBC_HOME}) {
        my $home = File::Spec->rel2abs($ENV{ODBC_HOME});
        return candidate('unixodbc', "ODBC_HOME=$home", "-I$home/include", "-L$home/lib -lodbc",
            only => 1);
    }
    my ($cflags, $libs, $found);
    if (defined($cflags = tool(qw(odbc_config --cflags)))
            && defined($libs = tool(qw(odbc_config --libs)))) {
        # Its prefixes too, for a build whose --cflags carry no -I.
        my ($incp, $libp) = map { my $o = tool('odbc_config', $_); defined $o ? $o : '' }
            qw(--include-prefix --lib-prefix);
        $found = candidate('unixodbc', 'odbc_config --cflags --libs',
            join(' ', $cflags, map { "-I$_" } words($incp)),
            join(' ', $libs, map { "-L$_" } words($libp)));
    } else {
        push @looked, 'unixODBC, odbc_config: not on PATH or no answer';
    }
    return $found if $found;
    if (defined($cflags = tool(qw(pkg-config --cflags odbc)))
            && defined($libs = tool(qw(pkg-config --libs odbc)))) {
        $found = candidate('unixodbc', 'pkg-config odbc', $cflags, $libs);
    } else {
        push @looked, 'unixODBC, pkg-config odbc: no pkg-config, or no odbc package known to it';
    }
    return $found || candidate('unixodbc', "perl's incpth and libpth", '', '');
}

sub find_iodbc {
    if (defined $ENV{ODBC_HOME} && length $ENV{ODBC_HOME}) {
        my $home = File::Spec->rel2abs($ENV{ODBC_HOME});
        return candidate('iodbc', "ODBC_HOME=$home", "-I$home/include",
            "-L$home/lib -liodbc -liodbcinst", only => 1);
    }
    my ($cflags, $libs, $found);
    for my $cmd (['iodbc-config', [qw(iodbc-config --cflags)], [qw(iodbc-config --libs)]],
                 ['pkg-config libiodbc', [qw(pkg-config --cflags libiodbc)],
                  [qw(pkg-config --libs libiodbc)]]) {
        my ($what, $c, $l) = @$cmd;
        if (defined($cflags = tool(@$c)) && defined($libs = tool(@$l))) {
            $found = candidate('iodbc', $what, $cflags, $libs) and return $found;
        } else {
            push @looked, "iODBC, $what: not there or no answer";
        }
    }
    return undef;
}

if ($want_dm eq 'iodbc') {
    $odbc = find_iodbc();
} else {
    $odbc = find_unixodbc();
    # iODBC when it is the only driver manager here (and none was asked for).
    $odbc ||= find_iodbc() unless $want_dm eq 'unixodbc' || length($ENV{ODBC_HOME} // '');
}

if (!$odbc) {
    my $which = $want_dm eq 'iodbc' ? 'iODBC' : 'unixODBC (or iODBC)';
    print STDERR "Cannot build Tavrel: the headers (sql.h) and library of $which",
        " were not found.\nLooked for them through:\n", map({ "  $_\n" } @looked),
        "Install them (Debian: apt-get install ",
        ($want_dm eq 'iodbc' ? 'libiodbc2-dev' : 'unixodbc-dev'),
        "), or set ODBC_HOME to the driver manager's installation\n",
        "(headers in \$ODBC_HOME/include, library in \$ODBC_HOME/lib; with ODBC_DM=iodbc",
        " for an iODBC).\n";
    exit 0;    # no Makefile: CPAN toolchains read this as "not possible here"
}
print "Using $DM{$odbc->{dm}}{name} from $odbc->{source}\n";

# The C++ compiler, which also links: CXX, else the C++ sibling of the C
# compiler perl was built with (gcc: g++, clang: clang++, cc: c++).
sub cxx_for {
    my ($cc) = @_;
    my @w = words($cc);
    return 'c++' unless @w;
    my ($dir, $base) = $w[0] =~ m{^(.*/)?([^/]+)$};
    $dir = '' unless defined $dir;
    my $cxx = $base =~ /^(.*)clang(-[\d.]+)?$/ ? "$1clang++" . ($2 // '')
            : $base =~ /^(.*)gcc(-[\d.]+)?$/   ? "$1g++" . ($2 // '')
            : $base =~ /^(.*)cc$/              ? "$1c++"
            : $base;
    return join ' ', "$dir$cxx", @w[1 .. $#w];
}
my $cxx = defined $arg{CXX} && length $arg{CXX} ? $arg{CXX}
        : defined $ENV{CXX} && length $ENV{CXX} ? $ENV{CXX}
        : cxx_for($Config{cc});

# Compiles (and links into a shared library) a small C++17 source with the
# given extra flags; true when that works.
my $probe_dir = File::Temp::tempdir('tavrel-probe-XXXXXX', TMPDIR => 1, CLEANUP => 1);
sub probe {
    my (@flags) = @_;
    my $src = "$probe_dir/probe.cpp";
    open my $fh, '>', $src or die "$src: $!\n";
    print {$fh} "#include <string_view>\nextern \"C\" int tavrel_probe() {\n",
        "    constexpr std::string_view s{\"probe\"};\n    return int(s.size());\n}\n";
    close $fh or die "$src: $!\n";
    my $cmd = "$cxx -std=c++17 -fPIC -shared $Config{ccflags} -o $probe_dir/probe.so $src @flags";
    return system("$cmd >$probe_dir/probe.log 2>&1") == 0;
}
unless (probe()) {
    print STDERR "Cannot build Tavrel: the C++ compiler '$cxx' does not compile and link C++17",
        " code here.\nSet CXX to one that does (perl Makefile.PL CXX=g++, or CXX=clang++);",
        " Debian: apt-get install g++.\n";
    exit 0;
}
print "Compiling with $cxx\n";

# The export list keeps the C++ library's instances out of the module's
# symbols where the linker takes a version script (GNU ld, gold, lld).
my $map = "$probe_dir/probe.map";
{
    open my $fh, '>', $map or die "$map: $!\n";
    print {$fh} "{\n    global: tavrel_probe;\n    local: *;\n};\n";
    close $fh or die "$map: $!\n";
}
my $version_script = probe("-Wl,--version-script=$map");
print $version_script ? "The linker takes a version script: only boot_Tavrel is exported\n"
                      : "The linker takes no version script: symbols stay hidden by visibility only\n";

# Every package of lib/, with its file and version, for META's provides:
# read with Module::Metadata where it is there (core since perl 5.14).
my $provides = eval {
    require Module::Metadata;
    Module::Metadata->provides(version => 2, dir => 'lib');
};

# Every folder of src/ holds part of the module.
my @sources = sort glob 'src/*/*.cpp';
(my $objects = join ' ', @sources) =~ s/\.cpp\b/\$(OBJ_EXT)/g;

WriteMakefile(
    NAME          => 'Tavrel',
    VERSION_FROM  => 'lib/Tavrel.pm',
    ABSTRACT_FROM => 'lib/Tavrel.pm',
    AUTHOR        => 'Tavrel developers',
    LICENSE       => 'perl_5',
    # Tests that need a newer perl skip.
    MIN_PERL_VERSION => '5.010',
    CC            => $cxx,
    LD            => $cxx,
    XSOPT         => '',
    # Perl's own flags stay; its headers are system headers so that the
    # warnings judge only our code.
    CCFLAGS       => "$Config{ccflags} -std=c++17 -Wall -Wextra -fvisibility=hidden",
    # The few places where the driver managers differ test TAVREL_IODBC.
    DEFINE        => join(' ', grep { length } $odbc->{define},
        $odbc->{dm} eq 'iodbc' ? '-DTAVREL_IODBC' : ()),
    INC           => join(' ', '-isystem $(PERL_INC)', ($odbc->{inc} ? $odbc->{inc} : ()), '-Isrc'),
    LIBS          => [$odbc->{libs}],
    OBJECT        => $objects,
    # Every object is rebuilt when a header changes: the headers are few and
    # shared widely, and a stale object against a new header links but fails
    # at run time.
    depend        => { '$(OBJECT)' => join(' ', sort glob 'src/*/*.h') },
    ($version_script
        ? (dynamic_lib => { OTHERLDFLAGS => '-Wl,--version-script=src/perl/exports.map' })
        : ()),
    C             => [],
    XS            => {},
    clean         => { FILES => 'src/*/*$(OBJ_EXT) t/lib/odbcfault.so t/lib/*.tmp tavrel-*' },
    test          => { TESTS => 't/*.t' },
    CONFIGURE_REQUIRES => { 'ExtUtils::MakeMaker' => '6.64' },
    META_MERGE    => {
        'meta-spec' => { version => 2 },
        prereqs     => {
            test => {
                requires => {
                    'Test::More'   => '0.96',
                    'B'            => 0,
                    'Config'       => 0,
                    'Cwd'          => 0,
                    'Encode'       => 0,
                    'Errno'        => 0,
                    'Exporter'     => 0,
                    'File::Path'   => 0,
                    'File::Spec'   => 0,
                    'File::Temp'   => 0,
                    'POSIX'        => 0,
                    'Scalar::Util' => 0,
                    'Socket'       => 0,
                    'Time::HiRes'  => 0,
                },
                recommends => { 'threads' => 0, 'Module::Metadata' => 0 },
            },
            # The author tests under xt/ (make authortest).
            develop => {
                requires => { 'Test::Pod' => '1.22', 'Test::Pod::Coverage' => '1.08' },
            },
            runtime => { requires => { 'XSLoader' => 0 } },
        },
        # The repository and bug tracker are filled in when the distribution
        # is uploaded: these placeholders (.invalid never resolves) mark the
        # places (see maint/README.md).
        resources => {
            license    => ['http://dev.perl.org/licenses/'],
            repository => {
                type => 'git',
                url  => 'https://fill-in-at-upload.invalid/tavrel.git',
                web  => 'https://fill-in-at-upload.invalid/tavrel',
            },
            bugtracker => { web => 'https://fill-in-at-upload.invalid/tavrel/issues' },
        },
        ($provides ? (provides => $provides) : ()),
    },
);

package MY;

# The default rule compiles with no -o, which drops every object into the
# top folder; keep objects beside their sources.
sub c_o {
    my $self = shift;
    my $rules = $self->SUPER::c_o(@_);
    $rules =~ s/(\$\(CCCMD\).*?\$\*\.(?:cpp|cxx|cc|C))\s*$/$1 -o \$@/mg;
    return $rules;
}

# make test builds the fault interposer first (so that parallel test files
# find it made); the build command itself lives in t/lib/TavrelFault.pm.
sub test {
    my $self = shift;
    my $rules = $self->SUPER::test(@_);
    $rules =~ s/^(test_dynamic ::.*)$/$1 interposer/m;
    return $rules;
}

sub postamble {
    return <<'MAKE';
# Test-only fault interposer, preloaded in front of libodbc by the tests.
interposer ::
	$(PERL) -It/lib -mTavrelFault -e 'TavrelFault::interposer_path()'

# Maintainer runs of the whole suite: under AddressSanitizer and UBSan (built
# in a copy of the tree), and under valgrind memcheck.
sanitize :: pure_all
	maint/sanitize

valgrind :: pure_all interposer
	maint/valgrind

# Race check of the threads tests under valgrind's helgrind (TOOL=drd for drd).
threadcheck :: pure_all interposer
	maint/threadcheck

# Author tests: POD syntax and coverage.
authortest :: pure_all
	$(FULLPERLRUN) "-MExtUtils::Command::MM" "-MTest::Harness" "-e" "undef *Test::Harness::Switches; test_harness(0, '$(INST_LIB)', '$(INST_ARCHLIB)')" xt/*.t

# Long connect/execute/fetch cycles: resident memory and handle counts.
soak :: pure_all interposer
	$(PERL) xt/soak.pl $(SOAK_ARGS)

MAKE
}
