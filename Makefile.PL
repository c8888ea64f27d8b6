use strict;
use warnings;
use ExtUtils::MakeMaker;
use Config;

# MakeMaker only warns about a missing library and the module then fails at
# load time; stop here with a clear message instead.
my @missing;
push @missing, 'unixODBC headers (sql.h)'
    unless grep { -f "$_/sql.h" } qw(/usr/include /usr/local/include);
push @missing, 'unixODBC library (libodbc.so)'
    unless grep { -e "$_/libodbc.so" } qw(/usr/lib/x86_64-linux-gnu /usr/lib /usr/local/lib /usr/lib64);
if (@missing) {
    print STDERR "Cannot build Tavrel: missing ", join(' and ', @missing), ".\n",
        "Install them with: apt-get install unixodbc-dev\n";
    exit 0;    # no Makefile: CPAN toolchains read this as "not possible here"
}

my @sources = map { glob "src/$_/*.cpp" } qw(frame connections operations info db);
(my $objects = join ' ', @sources) =~ s/\.cpp\b/\$(OBJ_EXT)/g;

WriteMakefile(
    NAME          => 'Tavrel',
    VERSION_FROM  => 'lib/Tavrel.pm',
    ABSTRACT_FROM => 'lib/Tavrel.pm',
    AUTHOR        => 'Tavrel developers',
    LICENSE       => 'perl_5',
    MIN_PERL_VERSION => '5.010',
    CC            => 'g++',
    LD            => 'g++',
    XSOPT         => '',
    # Perl's own flags stay; its headers are system headers so that the
    # warnings judge only our code.
    CCFLAGS       => "$Config{ccflags} -std=c++17 -Wall -Wextra -fvisibility=hidden",
    INC           => '-isystem $(PERL_INC) -Isrc',
    LIBS          => ['-lodbc'],
    OBJECT        => $objects,
    dynamic_lib   => { OTHERLDFLAGS => '-Wl,--version-script=src/frame/exports.map' },
    C             => [],
    XS            => {},
    clean         => { FILES => "$objects t/lib/odbcfault.so tavrel-*" },
    test          => { TESTS => 't/*.t' },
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

sub postamble {
    return <<'MAKE';
# Test-only fault interposer, preloaded in front of libodbc by the tests.
t/lib/odbcfault.so: t/lib/odbcfault.c
	cc -shared -fPIC -O2 -Wall -Wextra -o t/lib/odbcfault.so t/lib/odbcfault.c -ldl

pure_all :: t/lib/odbcfault.so

# Maintainer runs of the whole suite: under AddressSanitizer and UBSan (built
# in a copy of the tree), and under valgrind memcheck.
sanitize :: pure_all
	maint/sanitize

valgrind :: pure_all
	maint/valgrind

# Long connect/execute/fetch cycles: resident memory and handle counts.
soak :: pure_all
	$(PERL) xt/soak.pl $(SOAK_ARGS)

MAKE
}
