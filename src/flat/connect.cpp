// Opening, listing and closing connections.
#include <cstdio>
#include <cstring>

#include "flat/connection.h"
#include "flat/operations.h"
#include "odbc/connect.h"

namespace tavrel {

namespace {

// Seconds a connect may take; the driver's login time-out.
constexpr double kLoginSeconds = 20;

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

// Records on the record what the driver says of its login time-out.
class FlatHooks final : public ConnectHooks {
public:
    explicit FlatHooks(ODBCConnection& rec) noexcept : rec_(rec) {}
    void loginTimeoutAnswered(SQLRETURN) noexcept override { captureODBCInfo(rec_); }

private:
    ODBCConnection& rec_;
};

// Connects the record in an ODBC 2 environment; false, with the error
// recorded on the record, when a step fails.
bool openHandles(ODBCConnection& rec, char (&connection)[kTextSize]) {
    SQLCHAR completed[kTextSize] = {};
    ConnectRequest request;
    request.version = SQL_OV_ODBC2;
    // An allocation answered with information still made a handle, which
    // the record then frees.
    request.infoFails = true;
    request.loginTimeout = kLoginSeconds;
    request.connection = connection;
    request.length = std::strlen(connection);
    request.completed = completed;
    request.completedSize = static_cast<SQLSMALLINT>(sizeof completed);
    FlatHooks hooks(rec);
    const ConnectOutcome out = connectLink(rec, request, hooks);
    switch (out.failed) {
        case ConnectStep::None: break;
        case ConnectStep::Environment:
        case ConnectStep::Version:
            setInternalError("Ran out of memory allocating ODBC enviroment", &rec);
            return false;
        case ConnectStep::Connection:
            captureODBCError(rec, "SQLAllocConnect", out.rc);
            return false;
        case ConnectStep::Connect:
            if (succeeded(out.rc))
                setInternalError("Login timed out: the connection was given up", &rec);
            else
                captureODBCError(rec, "SQLDriverConnect", out.rc);
            return false;
    }
    completed[sizeof completed - 1] = '\0';
    copyText(rec.dsn, reinterpret_cast<const char*>(completed));
    if (out.rc == SQL_SUCCESS_WITH_INFO) captureODBCInfo(rec);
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
