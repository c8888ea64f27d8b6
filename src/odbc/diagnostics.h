// The diagnostic records of a failed ODBC call, read once and kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "odbc/odbc.h"

namespace tavrel {

constexpr std::size_t kTextSize = 1024;  // 1023 characters and a NUL

struct DiagnosticRecord {
    char state[6] = "";
    SQLINTEGER native = 0;
    std::string text;  // whole, with its length from the driver
};

// Every record pending on a handle after a call, in order. The records are
// kept up to a generous bound (records, bytes of text); past it they are
// only counted, in `dropped`. Clearing keeps the
// records' storage, so that a call that ends without a diagnostic
// allocates nothing.
struct Diagnostics {
    static constexpr std::size_t kMaxRecords = 1000;
    static constexpr std::size_t kMaxBytes = std::size_t{2} << 20;  // of text, all records

    std::vector<DiagnosticRecord> records;  // the first `count` are in use
    int count = 0;
    std::size_t dropped = 0;
    const char* call = "";     // the ODBC function that failed, "" when unknown
    SQLRETURN rc = SQL_ERROR;  // its return code, where a reader other than the caller knew it
    long long row = 0;         // the row of many that failed, from 1; 0 when not one of many

    void clear() noexcept {
        count = 0;
        dropped = 0;
        call = "";
        rc = SQL_ERROR;
        row = 0;
    }
    // A cleared record at the end; null past the bound or when memory runs
    // out.
    DiagnosticRecord* append() noexcept;
    // Replaces what it holds with a copy of `other`; false (and what could
    // be copied) when memory runs out.
    bool assign(const Diagnostics& other) noexcept;
};

// Reads every pending record with SQLGetDiagRec, whole (the statement's
// when given, else the connection's, else the environment's). A failure
// that left no record gets one of the module's own naming `call` and `rc`,
// its return code.
void readDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, const char* call, SQLRETURN rc,
                     Diagnostics& out) noexcept;

// The text of a failure that left no diagnostic record.
void noDiagnosticText(const char* call, SQLRETURN rc, char (&out)[kTextSize]) noexcept;

}  // namespace tavrel
