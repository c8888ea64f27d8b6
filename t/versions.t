# Every package under lib/ carries the distribution's version as a literal
# that the toolchain reads without running the module: Module::Metadata
# (the CPAN index, META's provides) and MakeMaker's parse_version.
use strict;
use warnings;
use Test::More;
use File::Find ();
use ExtUtils::MakeMaker ();

my @files;
File::Find::find({ no_chdir => 1, wanted => sub { push @files, $File::Find::name if /\.pm\z/ } },
    'lib');
@files = sort @files;
ok(@files >= 5, 'modules found under lib/') or diag "@files";

my $want = MM->parse_version('lib/Tavrel.pm');
like($want, qr/\A\d+\.\d+\z/, "lib/Tavrel.pm: a plain decimal version ($want)");
my $have_mm = eval { require Module::Metadata; 1 };
for my $file (@files) {
    is(MM->parse_version($file), $want, "$file: MakeMaker reads $want");
    SKIP: {
        skip 'Module::Metadata is not installed', 1 unless $have_mm;
        my $meta = Module::Metadata->new_from_file($file);
        my $version = $meta && $meta->version;
        is(defined $version ? "$version" : undef, $want, "$file: Module::Metadata reads $want");
    }
}

# The POD's VERSION section names the same release.
open my $fh, '<', 'lib/Tavrel.pm' or die "lib/Tavrel.pm: $!";
my $pod = do { local $/; <$fh> };
like($pod, qr/^=head1 VERSION\n\n[^\n]*\bversion \Q$want\E\b/m, 'the POD names the version');

done_testing;
