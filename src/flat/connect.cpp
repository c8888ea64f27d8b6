// Opening, listing and closing connections.
#include <cstdio>
#include <cstring>

#include "flat/connection.h"
#include "odbc/watchdog.h"
#include "flat/operations.h"

namespace tavrel {

namespace {

// Seconds a connect may take; the driver's login time-out.
constexpr SQLULEN kLoginSeconds = 20;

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

// The failure form of a connect for an error recorded on connection 0.
void refused(const char* message, Results& out) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    ODBCConnection& root = setInternalError(message);
    out.number(0);
    appendError(root, out);
}

// The failure form for an error recorded on the new record, which then
// goes, its handles with it, without ever having been listed.
void connectFailed(ODBCConnection& rec, Results& out) {
    rec.close();
    out.number(0);
    appendError(rec, out);
}

// Allocates the record's environment and connection and connects; false,
// with the error recorded on the record, when a step fails. Only what must
// is serialised (see ConnectGate).
bool openHandles(ODBCConnection& rec, char (&connection)[kTextSize]) {
    ConnectGate gate(connection, std::strlen(connection));
    // An allocation answered with information still made a handle, which the
    // record then frees; a failed one leaves the handle null.
    SQLRETURN allocated = SQL_ERROR;
    {
        std::lock_guard<ModuleLock> allocating(environmentLock());
        allocated = SQLAllocEnv(rec.henv.receive());
    }
    if (allocated != SQL_SUCCESS) {
        setInternalError("Ran out of memory allocating ODBC enviroment", &rec);
        return false;
    }
    if (SQLRETURN rc = SQLAllocConnect(rec.henv.get(), rec.hdbc.receive()); rc != SQL_SUCCESS) {
        captureODBCError(rec, "SQLAllocConnect", rc);
        return false;
    }
    if (SQLSetConnectOption(rec.hdbc.get(), SQL_LOGIN_TIMEOUT, kLoginSeconds) != SQL_SUCCESS)
        captureODBCInfo(rec);

    SQLCHAR completed[kTextSize] = {};
    SQLSMALLINT completedLength = 0;
    // A driver that lets a silent server hold the connect past its login
    // time-out has the socket it waits on shut down, a grace later.
    Watch watch(kLoginSeconds);
    SQLRETURN rc = SQLDriverConnect(rec.hdbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(connection),
                                    static_cast<SQLSMALLINT>(std::strlen(connection)), completed,
                                    static_cast<SQLSMALLINT>(sizeof completed), &completedLength,
                                    SQL_DRIVER_NOPROMPT);
    watch.disarm();
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        captureODBCError(rec, "SQLDriverConnect", rc);
        return false;
    }
    if (watch.gaveUp) {
        // Connected just as its socket was shut down: of no use.
        rec.hdbc.markConnected();
        setInternalError("Login timed out: the connection was given up", &rec);
        return false;
    }
    rec.hdbc.markConnected();
    gate.connected();
    completed[sizeof completed - 1] = '\0';
    copyText(rec.dsn, reinterpret_cast<const char*>(completed));
    if (rc == SQL_SUCCESS_WITH_INFO) captureODBCInfo(rec);
    return true;
}

}  // namespace

void ODBCConnect(const Args& args, Results& out) {
    if (args.textHasNul(0)) return refused("Connection string holds a NUL byte", out);
    char connection[kTextSize];
    if (!buildConnectionString(args.text(0), connection))
        return refused("Data source name too long for a connection string", out);

    ConnectionRef created = newConnection();
    if (!created) return refused("Could not allocate memory of an ODBC connection\n", out);
    ODBCConnection& rec = *created;
    if (!openHandles(rec, connection)) return connectFailed(rec, out);
    if (resetStatement(rec) != SQL_SUCCESS) return connectFailed(rec, out);
    if (!listConnection(created)) {
        setInternalError("Could not allocate memory of an ODBC connection\n", &rec);
        return connectFailed(rec, out);
    }

    out.number(rec.id);
    out.number(0);
    out.text(rec.errorText);
}

void ODBCDisconnect(const Args& args, Results&) { removeConnections(args.integer(0)); }

void ODBCGetConnections(const Args&, Results& out) { listConnectionNumbers(out); }

void ODBCGetDSN(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    if (!use.isUser()) return appendError(use.record(), out);
    out.number(0);
    out.text(use.record().dsn);
}

}  // namespace tavrel
