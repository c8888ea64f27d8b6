// What a connection of the object interface adds to its connection string
// so that a result read row by row holds memory bounded by a block of rows,
// where the driver only does so when told: psqlODBC reads the whole result
// at execute unless it runs the query through a cursor (UseDeclareFetch).
// The script's own choice (the key in its connection string) is kept; it
// may choose SQLite's steps (StepAPI=1) too.
#pragma once

#include <cstddef>
#include <string>

#include "odbc/odbc.h"

namespace tavrel::db {

// Rows psqlODBC fetches through its cursor at a time.
constexpr int kCursorRows = 4096;

// The driver library the connection string names (DRIVER, else DSN, looked
// up in the driver manager's lists through `henv`): its file name, lower
// case; empty when it names none that the lists hold.
std::string driverLibrary(SQLHENV henv, const char* text, std::size_t length);

// How a connection's results are held by its driver.
enum class ReadMode {
    Whole,   // the whole result at execute
    Cursor,  // psqlODBC's cursor: a statement failing on the connection
             // ends the transaction it lives in, and with it the rest of
             // the rows (past those the driver holds)
    Steps,   // SQLite's steps: autocommit turned off ends the statement
};

struct Reading {
    std::string extra;  // attributes to append, each ended by ";"
    ReadMode mode = ReadMode::Whole;
};

// What to append to `text` for the driver it names (nothing when it needs
// nothing or the script chose), and how results are then held. Never
// throws: nothing to append when memory runs out.
Reading boundedReading(SQLHENV henv, const char* text, std::size_t length) noexcept;

}  // namespace tavrel::db
