package Tavrel::DB::Result;

use strict;
use warnings;

use Tavrel ();

1;
