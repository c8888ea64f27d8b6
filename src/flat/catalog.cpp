// The catalog's table list, and the driver manager's data sources and
// drivers.
#include <climits>
#include <cstring>

#include "flat/connection.h"
#include "flat/operations.h"
#include "flat/columns.h"

namespace tavrel {

namespace {

// A catalog argument: the empty text restricts nothing and goes as a null
// pointer; a text too long for a 16-bit length is measured by the driver.
struct CatalogText {
    SQLCHAR* text;
    SQLSMALLINT length;
};

CatalogText catalogText(const char* value) {
    std::size_t length = std::strlen(value);
    if (length == 0) return {nullptr, 0};
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(value));
    if (length > SHRT_MAX) return {text, SQL_NTS};
    return {text, static_cast<SQLSMALLINT>(length)};
}

void upperCaseAscii(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// An enumeration call answers SQL_SUCCESS per entry, or SQL_SUCCESS_WITH_INFO
// for an entry whose texts were cut to the buffers; both are listed.
bool entryRead(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The caller holds connection 0's lock.
void enumerationFailed(Results& out) {
    appendError(setInternalError("No such ODBC connection."), out);
}

// Walks one of the driver manager's lists from its first entry: `read`
// fetches an entry in the given direction, `append` lists it. A list that
// has no first entry is an error on connection 0.
template <typename Read, typename Append>
void enumerate(Results& out, Read read, Append append) {
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (; entryRead(read(direction)); direction = SQL_FETCH_NEXT) {
        if (direction == SQL_FETCH_FIRST) out.number(0);
        append();
    }
    if (direction == SQL_FETCH_FIRST) enumerationFailed(out);
}

// Turns "A=1\0B=2\0\0" into "A=1;B=2;" in place and gives its length; the
// scan never leaves the buffer.
template <std::size_t N>
std::size_t joinAttributes(char (&attributes)[N]) {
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
    CatalogText qualifier = catalogText(args.text(1));
    CatalogText owner = catalogText(args.text(2));
    CatalogText table = catalogText(args.text(3));
    CatalogText type = catalogText(args.text(4));
    if (resetStatement(rec) != SQL_SUCCESS) return appendError(rec, out);
    if (SQLRETURN rc = SQLTables(rec.hstmt.get(), qualifier.text, qualifier.length, owner.text,
                                 owner.length, table.text, table.length, type.text, type.length);
        rc != SQL_SUCCESS) {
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

// Both enumerations walk connection 0's environment, under its lock: the
// driver manager keeps the position of the walk in it.
void ODBCDataSources(const Args&, Results& out) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    char name[33];
    char description[2048];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT descriptionLength = 0;
    auto read = [&](SQLUSMALLINT direction) {
        name[0] = '\0';
        description[0] = '\0';
        return SQLDataSources(rootConnection.henv.get(), direction,
                              reinterpret_cast<SQLCHAR*>(name), sizeof name, &nameLength,
                              reinterpret_cast<SQLCHAR*>(description), sizeof description,
                              &descriptionLength);
    };
    enumerate(out, read, [&] {
        out.text(name, strnlen(name, sizeof name - 1));
        out.text(description, strnlen(description, sizeof description - 1));
    });
}

void ODBCDrivers(const Args&, Results& out) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    char description[2048];
    char attributes[2048];
    SQLSMALLINT descriptionLength = 0;
    SQLSMALLINT attributesLength = 0;
    auto read = [&](SQLUSMALLINT direction) {
        description[0] = '\0';
        attributes[0] = attributes[1] = '\0';
        return SQLDrivers(rootConnection.henv.get(), direction,
                          reinterpret_cast<SQLCHAR*>(description), sizeof description,
                          &descriptionLength, reinterpret_cast<SQLCHAR*>(attributes),
                          sizeof attributes, &attributesLength);
    };
    enumerate(out, read, [&] {
        out.text(description, strnlen(description, sizeof description - 1));
        out.text(attributes, joinAttributes(attributes));
    });
}

}  // namespace tavrel
