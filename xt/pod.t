# The POD of every module under lib/ parses cleanly.
use strict;
use warnings;
use Test::More;

eval { require Test::Pod; Test::Pod->VERSION(1.22); 1 }
    or plan skip_all => 'Test::Pod 1.22 is not installed (Debian: libtest-pod-perl)';
Test::Pod::all_pod_files_ok(Test::Pod::all_pod_files('lib'));
