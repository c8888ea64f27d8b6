// Reading what a driver is and can do.
#include "odbc/driver.h"

#include <cstring>

namespace tavrel {

namespace {

// iODBC refuses SQLFetchScroll on a cursor that SQLFetch has moved (HY010)
// and SQLFetchScroll with SQL_FETCH_NEXT there (HYC00): built against it, no
// row is fetched again by position.
#ifdef TAVREL_IODBC
constexpr bool kScrollReread = false;
#else
constexpr bool kScrollReread = true;
#endif

bool contains(const char* text, const char* word) noexcept {
    // Case-insensitive: driver and product names vary in case between builds.
    std::size_t n = std::strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] != '\0' && asciiUpper(p[i]) == asciiUpper(word[i]))
            ++i;
        if (i == n) return true;
    }
    return false;
}

}  // namespace

DriverTraits driverTraits(SQLHDBC hdbc) noexcept {
    DriverTraits t;
    char dbms[128] = "";
    char driver[128] = "";
    SQLSMALLINT length = 0;
    if (!succeeded(SQLGetInfo(hdbc, SQL_DBMS_NAME, dbms, sizeof dbms, &length))) dbms[0] = '\0';
    if (!succeeded(SQLGetInfo(hdbc, SQL_DRIVER_NAME, driver, sizeof driver, &length)))
        driver[0] = '\0';
    dbms[sizeof dbms - 1] = driver[sizeof driver - 1] = '\0';
    SQLUINTEGER extensions = 0;
    if (!succeeded(
            SQLGetInfo(hdbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr)))
        extensions = 0;
    t.anyColumn = (extensions & SQL_GD_ANY_COLUMN) != 0;
    t.getdataBound = (extensions & SQL_GD_BOUND) != 0;

    // What bench/rowset.cpp found for each driver here: only psqlODBC reads
    // the right row after SQLSetPos inside a block (SQLite's driver reads
    // another row and moves on; MariaDB's fails and loses the next block);
    // all three fetch a row again alone under a static cursor, and re-read
    // a bound value with SQLGetData after a one-row fetch.
    if (contains(dbms, "sqlite") || contains(driver, "sqlite")) {
        t.scrollReread = kScrollReread;
        t.preparedChanged = "broken result set";
        t.paramArrays = true;
        t.arrayFailure = DriverTraits::ArrayFailure::StopsThere;
        t.arrayBytes = false;
        t.getdataBound = true;
    } else if (contains(dbms, "postgres") || contains(driver, "psqlodbc")) {
        t.longestTimeout = INT32_MAX / 1000;
        t.preparedUntyped = true;
        t.preparedChanged = "cached plan must not change result type";
        t.maxParams = 32767;
        t.paramArrays = true;
        t.arrayFailure = DriverTraits::ArrayFailure::NoneRan;
        t.blockReread = true;
        t.trustedSizes = true;
        t.enforcedTypes = true;
        t.getdataBound = true;
    } else if (contains(dbms, "mariadb") || contains(dbms, "mysql") || contains(driver, "maodbc")) {
        t.lostByCodes = true;
        t.pingAsksDead = true;
        t.deadlockNative = 1213;
        t.preparedChanged = "differs from number of columns";
        t.maxParams = 32767;
        t.paramArrays = true;
        t.arrayFailure = DriverTraits::ArrayFailure::NoneRan;
        t.trustedSizes = true;
        t.enforcedTypes = true;
        t.getdataBound = true;
    }
    return t;
}

}  // namespace tavrel
