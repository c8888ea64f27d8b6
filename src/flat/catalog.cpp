// The catalog's table list, and the driver manager's data sources and
// drivers.
#include <climits>
#include <cstring>

#include "flat/columns.h"
#include "flat/connection.h"
#include "odbc/catalog.h"
#include "flat/operations.h"
#include "odbc/enumerate.h"

namespace tavrel {

namespace {

// The flat operations' catalog argument: an empty text restricts nothing.
CatalogArg catalogArg(const char* value) noexcept {
    std::size_t length = std::strlen(value);
    return length == 0 ? CatalogArg{} : CatalogArg{value, length};
}

void upperCaseAscii(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// The caller holds connection 0's lock.
void enumerationFailed(Results& out) {
    appendError(setInternalError("No such ODBC connection."), out);
}

// Turns "A=1\0B=2\0\0" into "A=1;B=2;" in place and gives its length; the
// scan never leaves the buffer.
std::size_t joinAttributes(char* attributes) {
    constexpr std::size_t N = kDriverText;
    std::size_t at = 0;
    while (at < N && attributes[at] != '\0') {
        at += strnlen(attributes + at, N - at);
        if (at < N) attributes[at++] = ';';
    }
    return at;
}

}  // namespace

void ODBCTableList(const Args& args, Results& out) {
    ConnectionUse use = lookupUserConnection(args.integer(0));
    ODBCConnection& rec = use.record();
    if (!use.isUser()) return appendError(rec, out);

    clearError(rec);
    for (int i = 1; i <= 4; ++i) {
        if (args.textHasNul(i)) {
            setInternalError("Catalog argument holds a NUL byte", &rec);
            return appendError(rec, out);
        }
    }
    const CatalogArg catalog[4] = {catalogArg(args.text(1)), catalogArg(args.text(2)),
                                   catalogArg(args.text(3)), catalogArg(args.text(4))};
    if (resetStatement(rec) != SQL_SUCCESS) return appendError(rec, out);
    if (SQLRETURN rc = catalogTables(rec.hstmt.get(), catalog); rc != SQL_SUCCESS) {
        captureODBCError(rec, "SQLTables", rc);
        return appendError(rec, out);
    }

    out.number(0);
    readColumnCount(rec);
    char name[kTextSize];
    for (int column = 1; column <= rec.numCols; ++column) {
        readColumnName(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column), name);
        upperCaseAscii(name);
        out.text(name);
    }
}

// Both enumerations walk connection 0's environment, under its lock. A
// list that has no first entry is an error on connection 0.
void ODBCDataSources(const Args&, Results& out) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    bool any = forEachDataSource(
        rootConnection.henv.get(),
        [&, first = true](const char* name, std::size_t nameLength, const char* description,
                          std::size_t descriptionLength) mutable {
            if (first) out.number(0);
            first = false;
            out.text(name, nameLength);
            out.text(description, descriptionLength);
        });
    if (!any) enumerationFailed(out);
}

void ODBCDrivers(const Args&, Results& out) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    bool any = forEachDriver(
        rootConnection.henv.get(),
        [&, first = true](const char* description, std::size_t length, char* attributes) mutable {
            if (first) out.number(0);
            first = false;
            out.text(description, length);
            out.text(attributes, joinAttributes(attributes));
        });
    if (!any) enumerationFailed(out);
}

}  // namespace tavrel
