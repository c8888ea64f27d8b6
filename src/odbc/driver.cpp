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

// The drivers known here, each found by a word of its DBMS's name or of its
// driver's name (the first that matches), and its traits (DriverTraits says
// what each means). What bench/rowset.cpp found for each: only psqlODBC
// reads the right row after SQLSetPos inside a block (SQLite's driver reads
// another row and moves on; MariaDB's fails and loses the next block); all
// three fetch a row again alone under a static cursor.
struct KnownDriver {
    const char* dbms[2];  // words of SQL_DBMS_NAME; the second may be null
    const char* driver;   // a word of SQL_DRIVER_NAME
    KnownTraits traits;
};

using Failure = KnownTraits::ArrayFailure;

// clang-format off
const KnownDriver kKnownDrivers[] = {
    // names
    //   scrollReread   blockReread trustedSizes enforcedTypes arrayBytes
    //   preparedUntyped lostByCodes pingAsksDead numbersAsText
    //   maxParams longestTimeout deadlockNative arrayFailure preparedChanged
    {{"sqlite", nullptr}, "sqlite",
     {kScrollReread, false, false, false, false,
      false, false, false, false,
      65535, UINT32_MAX, 0, Failure::StopsThere, "broken result set"}},
    {{"postgres", nullptr}, "psqlodbc",
     {false, true, true, true, true,
      true, false, false, true,
      32767, INT32_MAX / 1000, 0, Failure::NoneRan, "cached plan must not change result type"}},
    {{"mariadb", "mysql"}, "maodbc",
     {false, false, true, true, true,
      false, true, true, false,
      32767, UINT32_MAX, 1213, Failure::NoneRan, "differs from number of columns"}},
};
// clang-format on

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

    for (const KnownDriver& k : kKnownDrivers) {
        if (!contains(dbms, k.dbms[0]) && !(k.dbms[1] && contains(dbms, k.dbms[1])) &&
            !contains(driver, k.driver))
            continue;
        static_cast<KnownTraits&>(t) = k.traits;
        // Every driver known here takes parameter arrays and re-reads a
        // bound value with SQLGetData after a one-row fetch.
        t.paramArrays = true;
        t.getdataBound = true;
        break;
    }
    return t;
}

}  // namespace tavrel
