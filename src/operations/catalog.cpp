// The catalog's table list, and the driver manager's data sources and
// drivers.
#include <climits>
#include <cstring>

#include "connections/connection.h"
#include "frame/operations.h"
#include "operations/columns.h"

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

void enumerationFailed(Results& out) {
    ODBCConnection& root = setInternalError("No such ODBC connection.");
    appendError(root, out);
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
    ODBCConnection& rec = lookupConnection(args.integer(0));
    CatalogText qualifier = catalogText(args.text(1));
    CatalogText owner = catalogText(args.text(2));
    CatalogText table = catalogText(args.text(3));
    CatalogText type = catalogText(args.text(4));
    if (&rec != &rootConnection) {
        clearError(rec);
        resetStatement(rec);  // a failure shows in the error number below
        if (SQLTables(rec.hstmt, qualifier.text, qualifier.length, owner.text, owner.length,
                      table.text, table.length, type.text, type.length) != SQL_SUCCESS)
            captureODBCError(rec);
    }
    if (rec.errorNumber != 0) {
        appendError(rec, out);
        return;
    }
    out.number(0);
    if (&rec == &rootConnection) return;

    readColumnCount(rec);
    char name[kTextSize];
    for (int column = 1; column <= rec.numCols; ++column) {
        readColumnName(rec.hstmt, static_cast<SQLUSMALLINT>(column), name);
        upperCaseAscii(name);
        out.text(name);
    }
}

void ODBCDataSources(const Args&, Results& out) {
    char name[33];
    char description[2048];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT descriptionLength = 0;
    auto read = [&](SQLUSMALLINT direction) {
        name[0] = '\0';
        description[0] = '\0';
        return SQLDataSources(rootConnection.henv, direction, reinterpret_cast<SQLCHAR*>(name),
                              sizeof name, &nameLength, reinterpret_cast<SQLCHAR*>(description),
                              sizeof description, &descriptionLength);
    };
    enumerate(out, read, [&] {
        out.text(name, strnlen(name, sizeof name - 1));
        out.text(description, strnlen(description, sizeof description - 1));
    });
}

void ODBCDrivers(const Args&, Results& out) {
    char description[2048];
    char attributes[2048];
    SQLSMALLINT descriptionLength = 0;
    SQLSMALLINT attributesLength = 0;
    auto read = [&](SQLUSMALLINT direction) {
        description[0] = '\0';
        attributes[0] = attributes[1] = '\0';
        return SQLDrivers(rootConnection.henv, direction, reinterpret_cast<SQLCHAR*>(description),
                          sizeof description, &descriptionLength,
                          reinterpret_cast<SQLCHAR*>(attributes), sizeof attributes, &attributesLength);
    };
    enumerate(out, read, [&] {
        out.text(description, strnlen(description, sizeof description - 1));
        out.text(attributes, joinAttributes(attributes));
    });
}

}  // namespace tavrel
