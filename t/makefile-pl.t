# Makefile.PL with ODBC_HOME: a unixODBC there (or an iODBC, with
# ODBC_DM=iodbc) is used (its folders reach INC and LIBS), and when it is
# not there Makefile.PL says what it looked for and where, writes no
# Makefile and still exits 0. The compiler comes from CXX; the version
# script is passed only when the linker takes one; a compiler that cannot
# build C++17 stops it without a Makefile. Runs in a scratch copy of what
# Makefile.PL reads; ODBC_HOME keeps odbc_config and pkg-config out.
use strict;
use warnings;
use Test::More;
use File::Path ();
use File::Spec;
use File::Temp ();

my $top = File::Spec->rel2abs('.');

sub copy_file {
    my ($from, $to) = @_;
    open my $in, '<', $from or die "$from: $!";
    open my $out, '>', $to or die "$to: $!";
    local $/;
    print {$out} scalar <$in>;
    close $out or die "$to: $!";
}

sub touch {
    my ($path) = @_;
    File::Path::make_path((File::Spec->splitpath($path))[1]);
    open my $fh, '>', $path or die "$path: $!";
    close $fh;
}

# The C++ compiler Makefile.PL would take, and a wrapper of it whose link
# refuses a version script, as a linker without one would.
my ($cxx) = grep { my $c = $_; grep { -x "$_/$c" } File::Spec->path } 'c++', 'g++', 'clang++';
my $tools = File::Temp::tempdir('tavrel-mkpl-cxx-XXXXXX', TMPDIR => 1, CLEANUP => 1);
my $plain_ld = "$tools/plain-ld-c++";
if ($cxx) {
    open my $fh, '>', $plain_ld or die "$plain_ld: $!";
    print {$fh} "#!/bin/sh\ncase \"\$*\" in *--version-script*) exit 1;; esac\nexec $cxx \"\$@\"\n";
    close $fh or die "$plain_ld: $!";
    chmod 0755, $plain_ld or die "$plain_ld: $!";
}

# Each case: the stub files under ODBC_HOME, whether a Makefile is due, what
# the output must say, and Makefile.PL's arguments.
my @cases = (
    ['headers and library', ['include/sql.h', 'lib/libodbc.so'], 1,
        [qr/Using unixODBC from ODBC_HOME=/, qr/only boot_Tavrel is exported/]],
    ['an empty folder', [], 0,
        [qr/sql\.h not in \S+\/include\b/, qr/libodbc\.so\* not in \S+\/lib\b/,
         qr/ODBC_HOME/, qr/unixodbc-dev/]],
    ['headers only', ['include/sql.h'], 0,
        [qr/sql\.h found in \S+\/include\b/, qr/libodbc\.so\* not in \S+\/lib\b/]],
    ['iODBC asked for', ['include/sql.h', 'lib/libiodbc.so'], 1,
        [qr/Using iODBC from ODBC_HOME=/], ['ODBC_DM=iodbc']],
    ['iODBC asked for, only unixODBC there', ['include/sql.h', 'lib/libodbc.so'], 0,
        [qr/libiodbc\.so\* not in/, qr/libiodbc2-dev/], ['ODBC_DM=iodbc']],
    ($cxx ? (
        ['CXX given', ['include/sql.h', 'lib/libodbc.so'], 1,
            [qr/Compiling with \Q$cxx\E$/m], ["CXX=$cxx"]],
        ['a linker without version scripts', ['include/sql.h', 'lib/libodbc.so'], 1,
            [qr/takes no version script/], ["CXX=$plain_ld"]],
    ) : ()),
    ['a compiler that does not work', ['include/sql.h', 'lib/libodbc.so'], 0,
        [qr/C\+\+ compiler '\S*no-such-c\+\+' does not compile/], ["CXX=$tools/no-such-c++"]],
);

for my $case (@cases) {
    my ($what, $stubs, $found, $says, $args) = @$case;
    my $work = File::Temp::tempdir('tavrel-mkpl-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    my $home = File::Temp::tempdir('tavrel-odbc-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    File::Path::make_path("$work/lib");
    copy_file("$top/Makefile.PL", "$work/Makefile.PL");
    copy_file("$top/lib/Tavrel.pm", "$work/lib/Tavrel.pm");
    touch("$work/src/perl/boot.cpp");    # a source, so that the Makefile links
    touch("$home/$_") for @$stubs;

    my $out = do {
        local $ENV{ODBC_HOME} = $home;
        local $ENV{PERL_MM_OPT};
        local $ENV{PERL_MM_USE_DEFAULT} = 1;
        # MakeMaker asks the compiler for its search folders, and the
        # module is not loaded: no preloads (a sanitizer run's) for either.
        local $ENV{LD_PRELOAD};
        chdir $work or die "chdir $work: $!";
        my $text = `"$^X" Makefile.PL @{[ map { "'$_'" } @{ $args || [] } ]} 2>&1`;
        chdir $top or die "chdir $top: $!";
        $text;
    };
    is($?, 0, "$what: Makefile.PL exits 0") or diag $out;
    like($out, $_, "$what: the output matches $_") for @$says;
    if (!$found) {
        ok(!-e "$work/Makefile", "$what: no Makefile");
        next;
    }
    ok(-e "$work/Makefile", "$what: a Makefile") or next;
    open my $fh, '<', "$work/Makefile" or die "$work/Makefile: $!";
    my %var = map { /^(\w+) = (.*)$/ ? ($1 => $2) : () } <$fh>;
    like($var{INC}, qr/(?:^|\s)-I\Q$home\E\/include(?:\s|$)/,
        "$what: INC names its include folder");
    my ($dm) = grep { /^ODBC_DM=/ } @{ $args || [] };
    my $lib = $dm ? 'iodbc' : 'odbc';
    like($var{EXTRALIBS}, qr/(?:^|\s)-L\Q$home\E\/lib\s+-l$lib\b/,
        "$what: LIBS link lib$lib from its lib folder");
    if ($dm) {
        like($var{DEFINE}, qr/-DTAVREL_IODBC\b/, "$what: the sources are told");
    } else {
        unlike($var{DEFINE} // '', qr/TAVREL_IODBC/, "$what: no iODBC define");
    }
    my ($cxx_arg) = map { /^CXX=(.*)/ ? $1 : () } @{ $args || [] };
    is($var{CC}, $cxx_arg, "$what: CC is the compiler given") if $cxx_arg;
    if ($what eq 'a linker without version scripts') {
        unlike($var{OTHERLDFLAGS} // '', qr/version-script/, "$what: no version script");
    } else {
        like($var{OTHERLDFLAGS} // '', qr/--version-script=/, "$what: the version script");
    }
}

done_testing;
