// Opening, listing and closing connections.
#include <cstdio>
#include <cstring>

#include "connections/connection.h"
#include "frame/operations.h"

namespace tavrel {

namespace {

// Characters that mark a full connection string rather than a bare name.
constexpr const char* kConnectionStringMarks = "[]{}(),;?*=!@";

// Builds the text handed to the driver manager. False when a bare name is
// too long for "DSN=<name>;": cutting it could reach another data source.
bool buildConnectionString(const char* source, char (&out)[kTextSize]) {
    if (std::strpbrk(source, kConnectionStringMarks) != nullptr) {
        copyText(out, source);
        return true;
    }
    std::size_t length = std::strlen(source);
    if (length + 5 > kTextSize - 1) return false;
    std::snprintf(out, sizeof out, "DSN=%s;", source);
    return true;
}

// Frees the connection handle (when there is one) and the environment of a
// record that never connected, child first; the removal then finds nulls
// and releases nothing twice.
void releaseUnconnected(ODBCConnection& rec) {
    if (rec.hdbc != SQL_NULL_HDBC) SQLFreeConnect(rec.hdbc);
    rec.hdbc = SQL_NULL_HDBC;
    SQLFreeEnv(rec.henv);
    rec.henv = SQL_NULL_HENV;
}

void connectFailed(ODBCConnection& rec, Results& out) {
    out.number(0);
    appendError(rec, out);
    removeConnections(rec.id);
}

}  // namespace

void ODBCConnect(const Args& args, Results& out) {
    char connection[kTextSize];
    if (!buildConnectionString(args.text(0), connection)) {
        ODBCConnection& root =
            setInternalError("Data source name too long for a connection string");
        out.number(0);
        appendError(root, out);
        return;
    }

    ODBCConnection* created = newConnection();
    if (created == nullptr) {
        out.number(0);
        appendError(rootConnection, out);
        return;
    }
    ODBCConnection& rec = *created;

    if (SQLAllocEnv(&rec.henv) != SQL_SUCCESS) {
        setInternalError("Ran out of memory allocating ODBC enviroment", &rec);
        return connectFailed(rec, out);
    }

    if (SQLAllocConnect(rec.henv, &rec.hdbc) != SQL_SUCCESS) {
        captureODBCError(rec);
        releaseUnconnected(rec);
        return connectFailed(rec, out);
    }

    if (SQLSetConnectOption(rec.hdbc, SQL_LOGIN_TIMEOUT, 20) != SQL_SUCCESS) captureODBCInfo(rec);

    SQLCHAR completed[kTextSize] = {};
    SQLSMALLINT completedLength = 0;
    SQLRETURN rc = SQLDriverConnect(
        rec.hdbc, nullptr, reinterpret_cast<SQLCHAR*>(connection),
        static_cast<SQLSMALLINT>(std::strlen(connection)), completed,
        static_cast<SQLSMALLINT>(sizeof completed), &completedLength, SQL_DRIVER_NOPROMPT);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        captureODBCError(rec);
        releaseUnconnected(rec);
        return connectFailed(rec, out);
    }
    completed[sizeof completed - 1] = '\0';
    copyText(rec.dsn, reinterpret_cast<const char*>(completed));
    if (rc == SQL_SUCCESS_WITH_INFO) captureODBCInfo(rec);

    if (resetStatement(rec) != SQL_SUCCESS) return connectFailed(rec, out);

    out.number(rec.id);
    out.number(0);
    out.text(rec.errorText);
}

void ODBCDisconnect(const Args& args, Results&) {
    removeConnections(args.count > 0 ? args.integer(0) : 0);
}

void ODBCGetConnections(const Args&, Results& out) {
    for (const ODBCConnection* rec = rootConnection.next; rec != nullptr; rec = rec->next)
        out.number(rec->id);
}

void ODBCGetDSN(const Args& args, Results& out) {
    ODBCConnection& rec = lookupConnection(args.integer(0));
    if (&rec == &rootConnection) {
        appendError(rec, out);
        return;
    }
    out.number(0);
    out.text(rec.dsn);
}

}  // namespace tavrel
