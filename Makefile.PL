use strict;
use warnings;
use ExtUtils::MakeMaker;
use Config;
use File::Spec;

# Where unixODBC is. In order: ODBC_HOME (a unixODBC built elsewhere:
# $ODBC_HOME/include, $ODBC_HOME/lib), then what odbc_config or
# pkg-config odbc answer, then the compiler's and linker's own search lists
# from perl's configuration. Each answer is checked: sql.h in an include
# folder, libodbc.so* in a library folder. MakeMaker only warns about a
# missing library and the module then fails at load time; stop here with a
# clear message instead.
my (@looked, $odbc);

sub words { grep { length } split ' ', defined $_[0] ? $_[0] : '' }

sub tool {
    my (@cmd) = @_;
    my $path = (grep { -x "$_/$cmd[0]" } File::Spec->path)[0];
    defined $path or return undef;
    my $out = `@cmd 2>/dev/null`;
    return $? == 0 ? $out : undef;
}

# Checks one candidate: the first include folder with sql.h and the first
# library folder with libodbc.so*, searched after the candidate's own.
sub candidate {
    my ($source, $cflags, $libs, %opt) = @_;
    my @inc = map { /^-I(.+)/ ? $1 : () } words($cflags);
    my @lib = map { /^-L(.+)/ ? $1 : () } words($libs);
    unless ($opt{only}) {
        push @inc, words($Config{incpth}), '/usr/include';
        push @lib, words($Config{libpth});
    }
    my ($incdir) = grep { -f "$_/sql.h" } @inc;
    my ($libdir) = grep { my $d = $_; grep { -e } glob "$d/libodbc.so*" } @lib;
    push @looked, "$source: sql.h " . ($incdir ? "found in $incdir" : "not in @inc")
        . "; libodbc.so* " . ($libdir ? "found in $libdir" : "not in @lib");
    return undef unless $incdir && $libdir;
    my @other = grep { !/^-I/ } words($cflags);
    my @links = grep { !/^-L/ } words($libs);
    @links = ('-lodbc') unless grep { $_ eq '-lodbc' } @links;
    return {
        source => $source,
        inc    => (grep { $_ eq $incdir } words($Config{incpth}), '/usr/include')
            ? '' : "-I$incdir",
        define => join(' ', @other),
        libs   => join(' ', ((grep { $_ eq $libdir } words($Config{libpth})) ? () : "-L$libdir"),
            @links),
    };
}

if (defined $ENV{ODBC_HOME} && length $ENV{ODBC_HOME}) {
    my $home = File::Spec->rel2abs($ENV{ODBC_HOME});
    $odbc = candidate("ODBC_HOME=$home", "-I$home/include", "-L$home/lib -lodbc", only => 1);
} else {
    my ($cflags, $libs);
    if (defined($cflags = tool(qw(odbc_config --cflags)))
            && defined($libs = tool(qw(odbc_config --libs)))) {
        # Its prefixes too, for a build whose --cflags carry no -I.
        my ($incp, $libp) = map { my $o = tool('odbc_config', $_); defined $o ? $o : '' }
            qw(--include-prefix --lib-prefix);
        $odbc = candidate('odbc_config --cflags --libs',
            join(' ', $cflags, map { "-I$_" } words($incp)),
            join(' ', $libs, map { "-L$_" } words($libp)));
    } else {
        push @looked, 'odbc_config: not on PATH or no answer';
    }
    if (!$odbc) {
        if (defined($cflags = tool(qw(pkg-config --cflags odbc)))
                && defined($libs = tool(qw(pkg-config --libs odbc)))) {
            $odbc = candidate('pkg-config odbc', $cflags, $libs);
        } else {
            push @looked, 'pkg-config odbc: no pkg-config, or no odbc package known to it';
        }
    }
    $odbc ||= candidate("perl's incpth and libpth", '', '');
}

if (!$odbc) {
    print STDERR "Cannot build Tavrel: unixODBC's headers (sql.h) and library (libodbc.so)",
        " were not found.\nLooked for them through:\n", map({ "  $_\n" } @looked),
        "Install them (Debian: apt-get install unixodbc-dev), or set ODBC_HOME to a unixODBC",
        " installation\n(headers in \$ODBC_HOME/include, library in \$ODBC_HOME/lib).\n";
    exit 0;    # no Makefile: CPAN toolchains read this as "not possible here"
}
print "Using unixODBC from $odbc->{source}\n";

# Every folder of src/ holds part of the module.
my @sources = sort glob 'src/*/*.cpp';
(my $objects = join ' ', @sources) =~ s/\.cpp\b/\$(OBJ_EXT)/g;

WriteMakefile(
    NAME          => 'Tavrel',
    VERSION_FROM  => 'lib/Tavrel.pm',
    ABSTRACT_FROM => 'lib/Tavrel.pm',
    AUTHOR        => 'Tavrel developers',
    LICENSE       => 'perl_5',
    # The module itself needs no more than 5.10; the tests use refaliasing.
    MIN_PERL_VERSION => '5.022',
    CC            => 'g++',
    LD            => 'g++',
    XSOPT         => '',
    # Perl's own flags stay; its headers are system headers so that the
    # warnings judge only our code.
    CCFLAGS       => "$Config{ccflags} -std=c++17 -Wall -Wextra -fvisibility=hidden",
    DEFINE        => $odbc->{define},
    INC           => join(' ', '-isystem $(PERL_INC)', ($odbc->{inc} ? $odbc->{inc} : ()), '-Isrc'),
    LIBS          => [$odbc->{libs}],
    OBJECT        => $objects,
    # Every object is rebuilt when a header changes: the headers are few and
    # shared widely, and a stale object against a new header links but fails
    # at run time.
    depend        => { '$(OBJECT)' => join(' ', sort glob 'src/*/*.h') },
    dynamic_lib   => { OTHERLDFLAGS => '-Wl,--version-script=src/frame/exports.map' },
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
                recommends => {
                    'Test::Pod'           => '1.22',
                    'Test::Pod::Coverage' => '1.08',
                    'threads'             => 0,
                },
            },
            runtime => { requires => { 'XSLoader' => 0 } },
        },
        resources => {
            license => ['http://dev.perl.org/licenses/'],
        },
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

# Long connect/execute/fetch cycles: resident memory and handle counts.
soak :: pure_all interposer
	$(PERL) xt/soak.pl $(SOAK_ARGS)

MAKE
}
