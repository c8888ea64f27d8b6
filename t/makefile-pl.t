# Makefile.PL with ODBC_HOME: a unixODBC there is used (its folders reach
# INC and LIBS), and when it is not there Makefile.PL says what it looked for
# and where, writes no Makefile and still exits 0. Runs in a scratch copy of
# what Makefile.PL reads; ODBC_HOME keeps odbc_config and pkg-config out.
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

# Each case: the stub files under ODBC_HOME, whether a Makefile is due, and
# what the output must say.
my @cases = (
    ['headers and library', ['include/sql.h', 'lib/libodbc.so'], 1,
        [qr/Using unixODBC from ODBC_HOME=/]],
    ['an empty folder', [], 0,
        [qr/sql\.h not in \S+\/include\b/, qr/libodbc\.so\* not in \S+\/lib\b/,
         qr/ODBC_HOME/, qr/unixodbc-dev/]],
    ['headers only', ['include/sql.h'], 0,
        [qr/sql\.h found in \S+\/include\b/, qr/libodbc\.so\* not in \S+\/lib\b/]],
);

for my $case (@cases) {
    my ($what, $stubs, $found, $says) = @$case;
    my $work = File::Temp::tempdir('tavrel-mkpl-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    my $home = File::Temp::tempdir('tavrel-odbc-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    File::Path::make_path("$work/lib");
    copy_file("$top/Makefile.PL", "$work/Makefile.PL");
    copy_file("$top/lib/Tavrel.pm", "$work/lib/Tavrel.pm");
    touch("$work/src/frame/boot.cpp");    # a source, so that the Makefile links
    touch("$home/$_") for @$stubs;

    my $out = do {
        local $ENV{ODBC_HOME} = $home;
        local $ENV{PERL_MM_OPT};
        local $ENV{PERL_MM_USE_DEFAULT} = 1;
        # MakeMaker asks the compiler for its search folders, and the
        # module is not loaded: no preloads (a sanitizer run's) for either.
        local $ENV{LD_PRELOAD};
        chdir $work or die "chdir $work: $!";
        my $text = `"$^X" Makefile.PL 2>&1`;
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
    like($var{EXTRALIBS}, qr/(?:^|\s)-L\Q$home\E\/lib\s+-lodbc\b/,
        "$what: LIBS link libodbc from its lib folder");
}

done_testing;
