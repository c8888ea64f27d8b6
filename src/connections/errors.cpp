// Recording errors on a connection record.
#include "connections/connection.h"
#include "frame/operations.h"

namespace tavrel {

void clearError(ODBCConnection& rec) noexcept {
    rec.errorText[0] = '\0';
    rec.sqlState[0] = '\0';
    rec.errorNumber = 0;
    rec.errorAutoClear = 0;
}

void captureODBCError(ODBCConnection& rec) noexcept {
    SQLSMALLINT length = 0;
    // The driver manager reads the statement's diagnostic when there is a
    // statement, else the connection's, else the environment's.
    SQLError(rec.henv, rec.hdbc, rec.hstmt, reinterpret_cast<SQLCHAR*>(rec.sqlState),
             &rec.errorNumber, reinterpret_cast<SQLCHAR*>(rec.errorText),
             static_cast<SQLSMALLINT>(sizeof rec.errorText), &length);
    rec.errorText[sizeof rec.errorText - 1] = '\0';
    rec.sqlState[sizeof rec.sqlState - 1] = '\0';
    // A failure must always read as an error, even without a native number.
    if (rec.errorNumber == 0) rec.errorNumber = 1;
}

void captureODBCInfo(ODBCConnection& rec) noexcept {
    captureODBCError(rec);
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
    ODBCConnection& rec = lookupConnection(args.integer(0));
    appendError(rec, out);
}

void ODBCCleanError(const Args& args, Results& out) {
    clearError(lookupConnection(args.integer(0)));
    out.number(0);
    out.number(0);
}

}  // namespace tavrel
