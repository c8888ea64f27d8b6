# Every subroutine and method of every module under lib/ is documented,
# the XSUBs that the bootstrap registers under Tavrel:: among them.
use strict;
use warnings;
use Test::More;

eval { require Test::Pod::Coverage; Test::Pod::Coverage->VERSION(1.08); 1 }
    or plan skip_all => 'Test::Pod::Coverage 1.08 is not installed'
        . ' (Debian: libtest-pod-coverage-perl)';
# The modules load from blib, where the XS part is.
Test::Pod::Coverage::all_pod_coverage_ok();
