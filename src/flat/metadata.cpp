// Column attributes by column name, and the affected-row count.
#include <algorithm>
#include <cstring>

#include "flat/connection.h"
#include "flat/operations.h"
#include "flat/columns.h"

namespace tavrel {

namespace {

bool sameNameIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        auto fold = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (fold(*a) != fold(*b)) return false;
    }
    return *a == *b;
}

// Position of the first result column with that name, 0 when none has it.
// Names are read from the driver on every call.
int columnIndexByName(ODBCConnection& rec, const char* name) {
    char columnName[kTextSize];
    for (int column = 1; column <= rec.numCols; ++column) {
        const char* read =
            readColumnName(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column), columnName);
        if (sameNameIgnoringAsciiCase(name, read)) return column;
    }
    return 0;
}

void internalErrorResult(const char* message, ODBCConnection& rec, Results& out) {
    setInternalError(message, &rec);
    appendError(rec, out);
}

}  // namespace

void ODBCColAttributes(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    ODBCConnection& rec = use.record();
    const char* name = args.text(1);
    auto attribute =
        static_cast<SQLUSMALLINT>(static_cast<unsigned long long>(args.integer(2)) & 0xFFFFu);
    if (use.isUser()) clearError(rec);
    if (rec.errorNumber != 0) return appendError(rec, out);

    // A name holding a NUL byte names no column.
    int column = args.textHasNul(1) ? 0 : columnIndexByName(rec, name);
    if (column == 0) return internalErrorResult("Field name does not exist", rec, out);

    char text[kTextSize] = {};
    SQLSMALLINT textLength = 0;
    SQLLEN numeric = 0;
    SQLRETURN rc =
        SQLColAttributes(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column), attribute, text,
                         static_cast<SQLSMALLINT>(sizeof text), &textLength, &numeric);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
        return internalErrorResult("Unable to determine Column Attribute", rec, out);

    // Numeric attributes may come with a text length but no text; only a
    // text that is really there is returned as text.
    std::size_t reported =
        static_cast<std::size_t>(std::clamp<SQLSMALLINT>(textLength, 0, sizeof text - 1));
    std::size_t length = strnlen(text, reported);
    out.number(0);
    if (length > 0)
        out.text(text, length);
    else
        out.number(static_cast<double>(numeric));
}

void ODBCRowCount(const Args& args, Results& out) {
    ConnectionUse use = lookupUserConnection(args.integer(0));
    SQLLEN count = 0;
    if (!use.isUser()) return appendError(use.record(), out);
    if (SQLRowCount(use.record().hstmt.get(), &count) != SQL_SUCCESS) {
        // Recorded on connection 0, as an unknown connection is.
        std::lock_guard<ModuleLock> held(rootConnection.lock);
        return appendError(setInternalError("No such ODBC connection."), out);
    }
    out.number(0);
    out.number(static_cast<double>(count));
}

}  // namespace tavrel
