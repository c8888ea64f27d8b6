// Running statements, and the close type their handles are renewed with.
#include <cstdint>
#include <cstring>

#include "flat/connection.h"
#include "flat/operations.h"
#include "flat/columns.h"

namespace tavrel {

namespace {

const char* closeTypeName(SQLUSMALLINT type) {
    switch (type) {
        case SQL_CLOSE: return "SQL_CLOSE";
        case SQL_DROP: return "SQL_DROP";
        case SQL_UNBIND: return "SQL_UNBIND";
        default: return nullptr;
    }
}

}  // namespace

void ODBCExecute(const Args& args, Results& out) {
    ConnectionUse use = lookupUserConnection(args.integer(0));
    ODBCConnection& rec = use.record();
    if (!use.isUser()) return appendError(rec, out);

    clearError(rec);
    if (args.textHasNul(1)) {
        setInternalError("SQL text holds a NUL byte", &rec);
        return appendError(rec, out);
    }
    if (resetStatement(rec) != SQL_SUCCESS) return appendError(rec, out);
    auto* sql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(args.text(1)));
    // The text holds no NUL (refused above), so the driver may measure one
    // too long for the length argument.
    SQLRETURN rc = SQLExecDirect(rec.hstmt.get(), sql, textLength<SQLINTEGER>(args.lengths[1]));
    // A handler of a signal that came during the statement runs here (and
    // what it calls is refused), not at some later point of the call.
    out.deliverSignals();
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        captureODBCError(rec, "SQLExecDirect", rc);
        return appendError(rec, out);
    }
    out.number(0);
    readColumnCount(rec);
    char name[kTextSize];
    for (int column = 1; column <= rec.numCols; ++column)
        out.text(readColumnName(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column), name));
}

void ODBCGetStmtCloseType(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    ODBCConnection& rec = use.record();
    const char* name = closeTypeName(rec.stmtCloseType);
    if (name == nullptr) setInternalError("Invalid Statment Close Type", &rec);
    if (rec.errorNumber != 0) return appendError(rec, out);
    out.number(0);
    out.text(name);
}

void ODBCSetStmtCloseType(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    ODBCConnection& rec = use.record();
    // The option is 16 bits wide; only the low bits of the value count.
    auto type =
        static_cast<SQLUSMALLINT>(static_cast<unsigned long long>(args.integer(1)) & 0xFFFFu);
    const char* name = nullptr;
    if (type <= SQL_RESET_PARAMS) {
        rec.stmtCloseType = type;
        name = closeTypeName(type);
        if (name == nullptr) setInternalError("Invalid Statment Close Type", &rec);
    } else {
        setInternalError("Not a valid Stmt Close Type", &rec);
    }
    if (rec.errorNumber != 0) return appendError(rec, out);
    out.number(0);
    out.text(name);
}

}  // namespace tavrel
