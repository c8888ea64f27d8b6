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

// Calls each(description, length, attributes) per driver; the attributes
// are "KEY=value" texts, each ended by a NUL and the list by a second one,
// as far as kDriverText bytes hold them (a list cut there has no end of its
// own: read no further). False when the list has no first entry.
template <typename Each>
bool forEachDriver(SQLHENV henv, Each each) {
    char description[kDriverText];
    char attributes[kDriverText];
    SQLSMALLINT descriptionLength = 0;
    SQLSMALLINT attributesLength = 0;
    return walkList([&](SQLUSMALLINT direction) {
        description[0] = '\0';
        attributes[0] = attributes[1] = '\0';
        if (!succeeded(SQLDrivers(henv, direction, reinterpret_cast<SQLCHAR*>(description),
                                  sizeof description, &descriptionLength,
                                  reinterpret_cast<SQLCHAR*>(attributes), sizeof attributes,
                                  &attributesLength)))
            return false;
        each(description, strnlen(description, sizeof description - 1), attributes);
        return true;
    });
}

// Calls each(name, length, description, length) per data source; false
// when the list has no first entry.
template <typename Each>
bool forEachDataSource(SQLHENV henv, Each each) {
    char name[kSourceName];
    char description[kDriverText];
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT descriptionLength = 0;
    return walkList([&](SQLUSMALLINT direction) {
        name[0] = description[0] = '\0';
        if (!succeeded(SQLDataSources(
                henv, direction, reinterpret_cast<SQLCHAR*>(name), sizeof name, &nameLength,
                reinterpret_cast<SQLCHAR*>(description), sizeof description, &descriptionLength)))
            return false;
        each(name, strnlen(name, sizeof name - 1), description,
             strnlen(description, sizeof description - 1));
        return true;
    });
}

}  // namespace tavrel
