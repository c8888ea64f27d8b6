package Tavrel::DB::Statement;

use strict;
use warnings;

use Tavrel ();

1;
