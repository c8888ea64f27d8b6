// The connection record, the process-wide connection list and the error
// routines every operation uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/call.h"
#include "frame/odbc.h"

namespace tavrel {

constexpr SQLINTEGER ERROR_INTERNAL = 911;
constexpr SQLINTEGER ERROR_USAGE = 999;

constexpr std::size_t kTextSize = 1024;  // 1023 characters and a NUL
constexpr std::size_t kStateSize = 12;

struct ODBCConnection {
    std::int32_t id;
    SQLHENV henv;
    SQLHDBC hdbc;
    SQLHSTMT hstmt;
    SQLUSMALLINT stmtCloseType;
    std::int32_t maxBufSize;
    std::int32_t numCols;
    char errorText[kTextSize];
    char sqlState[kStateSize];
    SQLINTEGER errorNumber;
    std::int32_t errorAutoClear;
    char dsn[kTextSize];
    ODBCConnection* prev;
    ODBCConnection* next;
    // Largest display size of the current result's columns, asked of the
    // driver once per result set to size the first read of each value;
    // -1 until the first fetch after the statement was renewed.
    SQLLEN fetchSizeHint;
};

extern ODBCConnection rootConnection;
extern std::int32_t nextConnectionId;

// Copies src into a fixed buffer, cut to fit and always NUL-terminated.
template <std::size_t N>
void copyText(char (&dst)[N], const char* src) noexcept {
    std::size_t n = strnlen(src, N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Registry.
ODBCConnection& initConnection(ODBCConnection& rec) noexcept;
ODBCConnection* newConnection() noexcept;
// Numbers are compared at full width, so a number beyond 32 bits names no
// connection instead of wrapping onto one.
ODBCConnection& lookupConnection(long long number) noexcept;
void removeConnections(long long number) noexcept;
void freeHandles(ODBCConnection& rec) noexcept;
void initModule() noexcept;

// Errors.
void clearError(ODBCConnection& rec) noexcept;
void captureODBCError(ODBCConnection& rec) noexcept;
// Captures the driver's message of a call that succeeded with information,
// or of an option it refused, without counting it as an error.
void captureODBCInfo(ODBCConnection& rec) noexcept;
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
