// The connection record, the process-wide connection list and the error
// routines every operation uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "flat/call.h"
#include "odbc/link.h"

namespace tavrel {

constexpr SQLINTEGER ERROR_INTERNAL = 911;
constexpr SQLINTEGER ERROR_USAGE = 999;

// A numbered connection of the flat operations: its link and the flat
// operations' own state.
struct ODBCConnection : Link {
    std::int32_t id = 0;
    StatementHandle hstmt;
    SQLUSMALLINT stmtCloseType = SQL_DROP;
    std::int32_t maxBufSize = 10240;
    std::int32_t numCols = 0;
    char errorText[kTextSize] = "";
    SQLINTEGER errorNumber = 0;
    std::int32_t errorAutoClear = 0;
    char dsn[kTextSize] = "";
    // Largest display size of the current result's columns, asked of the
    // driver once per result set to size the first read of each value;
    // -1 until the first fetch after the statement was renewed.
    SQLLEN fetchSizeHint = -1;

    // Releases the children, then the handles (statement, connection,
    // environment); the record counts as closed afterwards.
    void close() noexcept;
};

using ConnectionRef = std::shared_ptr<ODBCConnection>;

extern ODBCConnection& rootConnection;

// A connection record held, locked, for the length of one operation. It is
// either a user connection or the module's own record (connection 0, which
// also stands for every number that names no connection).
class ConnectionUse {
public:
    ConnectionUse(ConnectionUse&&) noexcept = default;
    ODBCConnection& record() const noexcept { return *record_; }
    bool isUser() const noexcept { return record_ != &rootConnection; }
    // The shared owner of a user record (null for connection 0), for an
    // object that keeps working on it after this use ends.
    const ConnectionRef& shared() const noexcept { return keep_; }

private:
    friend ConnectionUse lookupConnection(long long number) noexcept;
    friend ConnectionUse lookupUserConnection(long long number) noexcept;
    ConnectionUse(ODBCConnection& record, std::unique_lock<ModuleLock> held,
                  ConnectionRef keep) noexcept
        : keep_(std::move(keep)), held_(std::move(held)), record_(&record) {
        // A Tavrel::DB session adopted from the record may be fetching ahead.
        record.settleChildren();
    }
    ConnectionRef keep_;  // keeps a user record alive while it is used
    std::unique_lock<ModuleLock> held_;
    ODBCConnection* record_;
};

// Registry.
void initModule() noexcept;
// The record of connection `number`, locked; connection 0 is the module's
// record as it stands, a number that names no connection (negative, too
// large, already closed) the module's record carrying error 911.
ConnectionUse lookupConnection(long long number) noexcept;
// As lookupConnection, but connection 0 counts as unknown too: for the
// operations that need a connection to work on.
ConnectionUse lookupUserConnection(long long number) noexcept;
// A record with the next connection number, not yet listed; null when
// memory runs out.
ConnectionRef newConnection() noexcept;
// Lists a record that has connected; false (nothing listed) when memory runs out.
bool listConnection(const ConnectionRef& rec) noexcept;
// Closes connection `number`, or every connection for 0; a negative number
// closes nothing. Waits for an operation in flight on a connection to end.
void removeConnections(long long number) noexcept;
// The numbers of the listed connections, newest first, into `out`.
void listConnectionNumbers(Results& out) noexcept;

// Errors.
void clearError(ODBCConnection& rec) noexcept;
// Reads the first pending diagnostic of the handles the failed call used
// (the statement's when given, else the connection's, else the
// environment's) with SQLError: it gives the error number and text. `call`
// names the ODBC function that failed and `rc` its return code, for the text
// of a failure that left no diagnostic.
void captureODBCError(ODBCConnection& rec, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt,
                      const char* call, SQLRETURN rc) noexcept;
// The same for the record's own handles.
void captureODBCError(ODBCConnection& rec, const char* call, SQLRETURN rc) noexcept;
// Captures the driver's message of a call that succeeded with information,
// or of an option it refused, without counting it as an error.
void captureODBCInfo(ODBCConnection& rec) noexcept;
// Records error 911 on `rec`, or on connection 0 when none is given (the
// caller then holds connection 0's lock).
ODBCConnection& setInternalError(const char* message, ODBCConnection* rec = nullptr) noexcept;

// Appends the record's (error number, error text): the result of every
// failure, and of an operation handed connection 0 or an unknown number.
inline void appendError(const ODBCConnection& rec, Results& out) noexcept {
    out.number(rec.errorNumber);
    out.text(rec.errorText);
}

// Statement renewal.
SQLRETURN resetStatement(ODBCConnection& rec) noexcept;

}  // namespace tavrel
