// The one place the driver manager's declarations come in.
#pragma once

#include <sql.h>
#include <sqlext.h>
