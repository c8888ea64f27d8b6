// Recording errors on a connection record.
#include <algorithm>

#include "flat/connection.h"
#include "flat/operations.h"

namespace tavrel {

void clearError(ODBCConnection& rec) noexcept {
    rec.errorText[0] = '\0';
    rec.errorNumber = 0;
    rec.errorAutoClear = 0;
}

namespace {

// The flat operations read the first record with SQLError into the
// record's fields; the rest are read too, so that none is left behind.
// True when there was a record.
bool readFirstError(ODBCConnection& rec, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt) noexcept {
    bool any = false;
    // Each SQLError call hands out the next record; a guard against a driver
    // that never answers SQL_NO_DATA.
    for (int read = 0; read < 1024; ++read) {
        char text[kTextSize];
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLError(henv, hdbc, hstmt, state, &native, reinterpret_cast<SQLCHAR*>(text),
                                sizeof text, &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        if (any) continue;
        any = true;
        // The message may have been cut to the buffer: its length is the
        // smaller of what the driver reported and what the buffer holds.
        std::size_t kept = std::min<std::size_t>(length < 0 ? 0 : length, sizeof text - 1);
        text[kept] = '\0';
        copyText(rec.errorText, text);
        rec.errorNumber = native;
    }
    return any;
}

}  // namespace

void captureODBCError(ODBCConnection& rec, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt,
                      const char* call, SQLRETURN rc) noexcept {
    if (!readFirstError(rec, henv, hdbc, hstmt)) {
        // A failure without a diagnostic must not show an earlier message,
        // nor an empty one.
        noDiagnosticText(call, rc, rec.errorText);
        rec.errorNumber = 0;
    }
    // A failure must always read as an error, even without a native number.
    if (rec.errorNumber == 0) rec.errorNumber = 1;
}

void captureODBCError(ODBCConnection& rec, const char* call, SQLRETURN rc) noexcept {
    captureODBCError(rec, rec.henv.get(), rec.hdbc.get(), rec.hstmt.get(), call, rc);
}

void captureODBCInfo(ODBCConnection& rec) noexcept {
    if (!readFirstError(rec, rec.henv.get(), rec.hdbc.get(), rec.hstmt.get())) {
        rec.errorText[0] = '\0';
    }
    rec.errorNumber = 0;
}

ODBCConnection& setInternalError(const char* message, ODBCConnection* rec) noexcept {
    ODBCConnection& target = rec != nullptr ? *rec : rootConnection;
    target.errorNumber = ERROR_INTERNAL;
    copyText(target.errorText, message);
    return target;
}

// The two script operations on a connection's error state.

// Also serves a call without arguments: it then reads connection 0.
void ODBCGetError(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    appendError(use.record(), out);
}

void ODBCCleanError(const Args& args, Results& out) {
    clearError(lookupConnection(args.integer(0)).record());
    out.number(0);
    out.number(0);
}

}  // namespace tavrel
