// What the module knows of the driver behind a connection.
#pragma once

#include <cstdint>

#include "odbc/odbc.h"

namespace tavrel {

#ifdef TAVREL_IODBC
constexpr bool kArrayTexts = false;
#else
constexpr bool kArrayTexts = true;
#endif

// What the module knows of a driver it knows by name (one row of the
// table in driver.cpp, in this order); the defaults are for any other.
struct KnownTraits {
    enum class ArrayFailure {
        Unknown,
        // The rows before the failing one ran; the count processed is theirs
        // (SQLite's driver).
        StopsThere,
        // No row of the array ran and the transaction goes on: psqlODBC
        // rolls back to a savepoint of its own, MariaDB's server the
        // statement.
        NoneRan,
    };
    // Under a static cursor, a row of a block fetched again alone
    // (SQL_FETCH_ABSOLUTE, one row per fetch) reads whole. SQLite's driver
    // has one by default (it holds the whole result) and a forward-only one
    // when told to step (StepAPI=1): there blocks are not used unless
    // forced, which asks for a static cursor (prepareStatement), and then
    // the driver holds the whole result again.
    bool scrollReread = false;
    // SQLSetPos(SQL_POSITION) then SQLGetData inside a block reads that
    // row's value (checked per driver by bench/rowset.cpp; only psqlODBC).
    bool blockReread = false;
    // Values never exceed the described size (false for SQLite, whose
    // declared types do not limit what a column holds).
    bool trustedSizes = false;
    // A column holds only values of its declared type. Not SQLite's, where
    // 'abc' or 1.5 can sit in an INTEGER column, and its driver would turn
    // them into a number without a word when asked for one.
    bool enforcedTypes = false;
    // Bytes (SQL_C_BINARY) in an array arrive with their own lengths;
    // SQLite's driver stores every one as long as the array's first.
    bool arrayBytes = true;
    // A prepared statement's values reach the server with their types
    // unknown, to be taken from the text around them (psqlODBC's).
    bool preparedUntyped = false;
    // A lost link is judged by the failure's codes alone, its client's
    // codes among them: asking the driver (SQL_ATTR_CONNECTION_DEAD) would
    // cost a round trip to the server after every failure (MariaDB's).
    bool lostByCodes = false;
    // A ping asks SQL_ATTR_CONNECTION_DEAD first, which the driver answers
    // from its socket: a link the server closed reads dead without a
    // statement (MariaDB's).
    bool pingAsksDead = false;
    // Integers and floating point are cheaper read as the text the driver
    // holds and made numbers here than converted by the driver: psqlODBC
    // has the server's text (float8 the shortest digits that read back
    // exactly, as its extra_float_digits=2 asks of PostgreSQL 12 and
    // later), and its own conversion costs more than reading that text.
    bool numbersAsText = false;
    // The most values one execution may bind. psqlODBC and MariaDB's driver
    // count parameters in a signed 16-bit number: with more than 32,767
    // psqlODBC corrupts its memory as it binds, MariaDB's fails (HY001).
    int maxParams = 65535;
    // The largest query time-out the driver holds as given (psqlODBC turns
    // it into milliseconds in 32 bits: 4294968 seconds come out as 0.7 s).
    SQLULEN longestTimeout = UINT32_MAX;
    // The native code of a deadlock or a certification conflict, whatever
    // state the driver gives it (MariaDB's and Galera's 1213); 0: none.
    SQLINTEGER deadlockNative = 0;
    // What a failing row of a parameter array leaves (see paramArrays).
    ArrayFailure arrayFailure = ArrayFailure::Unknown;
    // What the driver's failure says when the table under a prepared query
    // changed its columns since it was prepared; null: nothing known.
    const char* preparedChanged = nullptr;
};

// What the module knows of a driver, from its name and SQLGetInfo: read
// once per link (Link::driver), for both interfaces.
struct DriverTraits : KnownTraits {
    bool anyColumn = false;     // SQL_GD_ANY_COLUMN: unbound columns anywhere
    bool getdataBound = false;  // SQLGetData on a bound column re-reads it
    // SQLFetch fills blocks of SQL_ATTR_ROW_ARRAY_SIZE rows (an ODBC 3
    // environment; an adopted flat connection has an ODBC 2 one).
    bool blocks = true;
    // Parameter arrays (what bench/paramarrays.cpp finds for each driver):
    // whether execute_many uses them unless told otherwise (what a failing
    // row leaves is arrayFailure). No driver here tells the failing row in the
    // status array (SQLite's writes none, psqlODBC marks every row failed,
    // MariaDB's fills it with bytes of 1), so it is found otherwise.
    bool paramArrays = false;
    // Texts (SQL_C_CHAR) in an array arrive whole in every row. Not under
    // iODBC: it hands a Unicode driver (SQLite's here) the bound texts
    // turned into wide characters for the first row alone, and the later
    // rows arrive as NULL.
    bool arrayTexts = kArrayTexts;
};

// Reads the traits of the driver behind `hdbc` (connected).
DriverTraits driverTraits(SQLHDBC hdbc) noexcept;

}  // namespace tavrel
