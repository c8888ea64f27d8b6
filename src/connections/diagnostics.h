// The diagnostic records of a failed ODBC call, read once and kept.
#pragma once

#include <cstddef>

#include "frame/odbc.h"

namespace tavrel {

constexpr std::size_t kTextSize = 1024;  // 1023 characters and a NUL

struct DiagnosticRecord {
    char state[6] = "";
    SQLINTEGER native = 0;
    char text[kTextSize] = "";
};

// Every record pending on a handle after a call, in order. Records past the
// capacity are read (so that none is left behind for a later call) and
// counted, not kept.
struct Diagnostics {
    static constexpr int kCapacity = 8;
    DiagnosticRecord records[kCapacity];
    int count = 0;
    int dropped = 0;
    const char* call = "";  // the ODBC function that failed, "" when unknown

    void clear() noexcept {
        count = 0;
        dropped = 0;
        call = "";
    }
};

// Reads every pending record (the statement's when given, else the
// connection's, else the environment's) until the driver manager answers
// SQL_NO_DATA or fails. Handles of an ODBC 3 environment are read with
// SQLGetDiagRec, whose states are the ODBC 3 ones; the module's own
// ODBC 2 environments with SQLError, as they always were.
void readDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, const char* call,
                     Diagnostics& out, bool odbc3 = false) noexcept;

}  // namespace tavrel
