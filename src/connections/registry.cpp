// The connection list: numbering, lookup and removal of records.
#include <new>

#include "connections/connection.h"

namespace tavrel {

ODBCConnection rootConnection;  // zero-filled at load, never freed
std::int32_t nextConnectionId;

ODBCConnection& initConnection(ODBCConnection& rec) noexcept {
    rec.hstmt = SQL_NULL_HSTMT;
    rec.henv = SQL_NULL_HENV;
    rec.hdbc = SQL_NULL_HDBC;
    rec.maxBufSize = 10240;
    rec.stmtCloseType = SQL_DROP;
    rec.numCols = 0;
    rec.dsn[0] = '\0';
    rec.fetchSizeHint = -1;
    clearError(rec);
    return rec;
}

void initModule() noexcept {
    initConnection(rootConnection);
    rootConnection.id = nextConnectionId++;
    rootConnection.prev = nullptr;
    rootConnection.next = nullptr;
    if (SQLAllocEnv(&rootConnection.henv) != SQL_SUCCESS)
        setInternalError("Ran out of memory allocating ODBC enviroment", &rootConnection);
}

ODBCConnection* newConnection() noexcept {
    auto* rec = new (std::nothrow) ODBCConnection;
    if (rec == nullptr) {
        setInternalError("Could not allocate memory of an ODBC connection\n");
        return nullptr;
    }
    rec->prev = &rootConnection;
    rec->next = rootConnection.next;
    if (rec->next != nullptr) rec->next->prev = rec;
    rootConnection.next = rec;
    rec->id = nextConnectionId++;
    return &initConnection(*rec);
}

ODBCConnection& lookupConnection(long long number) noexcept {
    for (ODBCConnection* rec = &rootConnection; rec != nullptr; rec = rec->next) {
        if (rec->id != number) continue;
        if (rec->errorAutoClear) {
            // A transient error (end of data) is seen once only.
            rec->errorNumber = 0;
            rec->errorAutoClear = 0;
            rec->errorText[0] = '\0';
        }
        return *rec;
    }
    return setInternalError("No such ODBC connection.");
}

namespace {

// A release the driver refuses once is tried once more, so that a passing
// failure does not leak the handle; one that fails again is forgotten.
template <typename Release>
void release(Release call) noexcept {
    SQLRETURN rc = call();
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) call();
}

}  // namespace

void freeHandles(ODBCConnection& rec) noexcept {
    // Statement, connection, environment: each child before its parent.
    if (rec.hstmt != SQL_NULL_HSTMT) release([&] { return SQLFreeStmt(rec.hstmt, SQL_DROP); });
    if (rec.hdbc != SQL_NULL_HDBC) {
        release([&] { return SQLDisconnect(rec.hdbc); });
        release([&] { return SQLFreeConnect(rec.hdbc); });
    }
    if (rec.henv != SQL_NULL_HENV) release([&] { return SQLFreeEnv(rec.henv); });
    rec.hstmt = SQL_NULL_HSTMT;
    rec.henv = SQL_NULL_HENV;
    rec.hdbc = SQL_NULL_HDBC;
}

void removeConnections(long long number) noexcept {
    if (number < 0) return;
    ODBCConnection* rec = rootConnection.next;
    while (rec != nullptr) {
        ODBCConnection* following = rec->next;
        if (number == 0 || rec->id == number) {
            freeHandles(*rec);
            rec->prev->next = rec->next;
            if (rec->next != nullptr) rec->next->prev = rec->prev;
            delete rec;
        }
        rec = following;
    }
}

}  // namespace tavrel
