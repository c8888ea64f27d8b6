// The driver manager's lists of drivers and of data sources, walked from
// the first entry; for the flat operations and the object interface alike.
// The caller holds the lock of the environment it walks: the driver
// manager keeps the walk's position there.
#pragma once

#include <cstddef>
#include <cstring>

#include "odbc/odbc.h"

namespace tavrel {

constexpr std::size_t kDriverText = 2048;  // a description, an attribute list
constexpr std::size_t kSourceName = 33;    // a data source name and its NUL

// Walks one of the driver manager's lists from its first entry:
// read(direction) reads one entry and hands it on, false past the last (an
// entry cut to the buffers answers with information and is handed on, cut).
// False when the list has no first entry.
template <typename Read>
bool walkList(Read read) {
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (read(direction))
        direction = SQL_FETCH_NEXT;
    return direction != SQL_FETCH_FIRST;
}

// Walks a list whose entries are two texts, read by list (SQLDrivers or
// SQLDataSources, which take the same arguments) into first and second;
// each() is called per entry with both NUL-ended in their buffers. The
// second's first two bytes are cleared: a driver's attribute list ends with
// a second NUL.
template <typename List, std::size_t N1, std::size_t N2, typename Each>
bool walkPairs(List list, SQLHENV henv, char (&first)[N1], char (&second)[N2], Each each) {
    static_assert(N2 >= 2, "the second buffer holds a list's two NULs");
    SQLSMALLINT firstLength = 0;
    SQLSMALLINT secondLength = 0;
    return walkList([&](SQLUSMALLINT direction) {
        first[0] = '\0';
        second[0] = second[1] = '\0';
        if (!succeeded(list(henv, direction, reinterpret_cast<SQLCHAR*>(first), sizeof first,
                            &firstLength, reinterpret_cast<SQLCHAR*>(second), sizeof second,
                            &secondLength)))
            return false;
        each();
        return true;
    });
}

// Calls each(description, length, attributes) per driver; the attributes
// are "KEY=value" texts, each ended by a NUL and the list by a second one,
// as far as kDriverText bytes hold them (a list cut there has no end of its
// own: read no further). False when the list has no first entry.
template <typename Each>
bool forEachDriver(SQLHENV henv, Each each) {
    char description[kDriverText];
    char attributes[kDriverText];
    return walkPairs(SQLDrivers, henv, description, attributes, [&] {
        each(description, strnlen(description, sizeof description - 1), attributes);
    });
}

// Calls each(name, length, description, length) per data source; false
// when the list has no first entry.
template <typename Each>
bool forEachDataSource(SQLHENV henv, Each each) {
    char name[kSourceName];
    char description[kDriverText];
    return walkPairs(SQLDataSources, henv, name, description, [&] {
        each(name, strnlen(name, sizeof name - 1), description,
             strnlen(description, sizeof description - 1));
    });
}

}  // namespace tavrel
