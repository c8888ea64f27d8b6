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

// Reads every pending record with SQLError (the statement's when given,
// else the connection's, else the environment's) until it answers
// SQL_NO_DATA or fails.
void readDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, const char* call,
                     Diagnostics& out) noexcept;

}  // namespace tavrel
