// Giving a connection a fresh statement handle.
#include "connections/connection.h"

namespace tavrel {

namespace {

// Drops the record's statement. A drop answered with information has still
// released the handle, so the record forgets it either way; only a drop that
// failed outright keeps the handle for the next attempt.
SQLRETURN dropStatement(ODBCConnection& rec) noexcept {
    SQLRETURN rc = SQLFreeStmt(rec.hstmt, SQL_DROP);
    if (rc == SQL_SUCCESS) {
        rec.hstmt = SQL_NULL_HSTMT;
        return rc;
    }
    captureODBCError(rec);
    if (rc == SQL_SUCCESS_WITH_INFO) rec.hstmt = SQL_NULL_HSTMT;
    return rc;
}

}  // namespace

SQLRETURN resetStatement(ODBCConnection& rec) noexcept {
    rec.fetchSizeHint = -1;  // a new statement has new columns
    if (rec.hstmt != SQL_NULL_HSTMT) {
        if (rec.stmtCloseType == SQL_DROP) {
            if (SQLRETURN rc = dropStatement(rec); rc != SQL_SUCCESS) return rc;
        } else {
            SQLRETURN rc = SQLFreeStmt(rec.hstmt, rec.stmtCloseType);
            if (rc != SQL_SUCCESS) {
                captureODBCError(rec);
                return rc;
            }
            // The close type only closes or unbinds; the handle itself must
            // still go, or every execution would leak one.
            if (rc = dropStatement(rec); rc != SQL_SUCCESS) return rc;
        }
    }

    SQLHSTMT fresh = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocStmt(rec.hdbc, &fresh);
    if (rc != SQL_SUCCESS) {
        captureODBCError(rec);
        // With information the handle exists: keep it so that it is freed.
        if (rc == SQL_SUCCESS_WITH_INFO) rec.hstmt = fresh;
        return rc;
    }
    rec.hstmt = fresh;

    // A driver without query time-outs must still run statements.
    if (SQLSetStmtOption(rec.hstmt, SQL_QUERY_TIMEOUT, 120) != SQL_SUCCESS)
        captureODBCInfo(rec);
    return SQL_SUCCESS;
}

}  // namespace tavrel
