// Reading the diagnostic records of a failed ODBC call.
#include "connections/diagnostics.h"

#include <algorithm>
#include <cstring>

namespace tavrel {

void readDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, const char* call,
                     Diagnostics& out) noexcept {
    out.clear();
    out.call = call;
    // Each SQLError call hands out the next record; a guard against a driver
    // that never answers SQL_NO_DATA.
    for (int read = 0; read < 1024; ++read) {
        DiagnosticRecord scratch;
        DiagnosticRecord& record = out.count < Diagnostics::kCapacity ? out.records[out.count]
                                                                      : scratch;
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLError(henv, hdbc, hstmt, state, &native,
                                reinterpret_cast<SQLCHAR*>(record.text),
                                static_cast<SQLSMALLINT>(sizeof record.text), &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        // The message may have been cut to the buffer: its length is the
        // smaller of what the driver reported and what the buffer holds.
        std::size_t kept = std::min<std::size_t>(length < 0 ? 0 : length, sizeof record.text - 1);
        record.text[kept] = '\0';
        std::memcpy(record.state, state, sizeof record.state - 1);
        record.state[sizeof record.state - 1] = '\0';
        record.native = native;
        if (out.count < Diagnostics::kCapacity)
            ++out.count;
        else
            ++out.dropped;
    }
}

}  // namespace tavrel
