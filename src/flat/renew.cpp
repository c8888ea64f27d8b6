// Giving a connection a fresh statement handle.
#include "flat/connection.h"

namespace tavrel {

namespace {

// Drops the record's statement. A drop answered with information has still
// released the handle: the record forgets it before the diagnostic is read,
// which then comes from the connection. Only a drop that failed outright
// keeps the handle for the next attempt.
SQLRETURN dropStatement(ODBCConnection& rec) noexcept {
    SQLRETURN rc = rec.hstmt.releaseOnce();
    if (rc != SQL_SUCCESS) captureODBCError(rec, "SQLFreeStmt", rc);
    return rc;
}

}  // namespace

SQLRETURN resetStatement(ODBCConnection& rec) noexcept {
    rec.fetchSizeHint = -1;  // a new statement has new columns
    if (rec.hstmt) {
        if (rec.stmtCloseType != SQL_DROP) {
            SQLRETURN rc = SQLFreeStmt(rec.hstmt.get(), rec.stmtCloseType);
            if (rc != SQL_SUCCESS) {
                captureODBCError(rec, "SQLFreeStmt", rc);
                return rc;
            }
            // The close type only closes or unbinds; the handle itself must
            // still go, or every execution would leak one.
        }
        if (SQLRETURN rc = dropStatement(rec); rc != SQL_SUCCESS) return rc;
    }

    SQLHSTMT fresh = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocStmt(rec.hdbc.get(), &fresh);
    if (rc != SQL_SUCCESS) {
        // The diagnostic is the connection's; with information the handle
        // exists, and is kept so that it is freed.
        captureODBCError(rec, "SQLAllocStmt", rc);
        if (rc == SQL_SUCCESS_WITH_INFO) rec.hstmt.adopt(fresh);
        return rc;
    }
    rec.hstmt.adopt(fresh);

    // A driver without query time-outs must still run statements.
    if (SQLSetStmtOption(rec.hstmt.get(), SQL_QUERY_TIMEOUT, 120) != SQL_SUCCESS)
        captureODBCInfo(rec);
    return SQL_SUCCESS;
}

}  // namespace tavrel
