// Recording errors on a connection record.
#include "connections/connection.h"
#include "frame/operations.h"

namespace tavrel {

void clearError(ODBCConnection& rec) noexcept {
    rec.errorText[0] = '\0';
    rec.sqlState[0] = '\0';
    rec.errorNumber = 0;
    rec.errorAutoClear = 0;
    rec.diagnostics.clear();
}

void captureODBCError(ODBCConnection& rec, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt,
                      const char* call) noexcept {
    readDiagnostics(henv, hdbc, hstmt, call, rec.diagnostics);
    if (rec.diagnostics.count > 0) {
        const DiagnosticRecord& first = rec.diagnostics.records[0];
        copyText(rec.errorText, first.text);
        copyText(rec.sqlState, first.state);
        rec.errorNumber = first.native;
    } else {
        // A failure without a diagnostic must not show an earlier message.
        rec.errorText[0] = '\0';
        rec.sqlState[0] = '\0';
        rec.errorNumber = 0;
    }
    // A failure must always read as an error, even without a native number.
    if (rec.errorNumber == 0) rec.errorNumber = 1;
}

void captureODBCError(ODBCConnection& rec, const char* call) noexcept {
    captureODBCError(rec, rec.henv.get(), rec.hdbc.get(), rec.hstmt.get(), call);
}

void captureODBCInfo(ODBCConnection& rec, const char* call) noexcept {
    captureODBCError(rec, call);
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
