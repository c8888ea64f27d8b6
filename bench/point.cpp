// The C side of the point-query benchmark: one prepared statement, its
// parameter and columns bound once, then per call SQLExecute, SQLFetch and
// SQLFreeStmt(SQL_CLOSE): what a C program pays for a query of one row by
// its key, through the same driver manager and driver the module uses.
//
//   point CONNSTR SQL CALLS KEYS autocommit|transaction
//
// SQL has one placeholder, the key (1..KEYS in turn), and gives one row;
// its columns are read as text, as the module reads them. Prints one line:
// seconds=... calls=... us_per_call=... cpu_us_per_call=... checksum=...
// (cpu: the process's own CPU time, without the time spent waiting for the
// server).
#include "odbc-bench.h"

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char* const kProgram = "point";

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: point CONNSTR SQL CALLS KEYS autocommit|transaction\n");
        return 2;
    }
    const std::string connstr = argv[1];
    const std::string sql = argv[2];
    const long calls = std::strtol(argv[3], nullptr, 10);
    const long keys = std::strtol(argv[4], nullptr, 10);
    const bool transaction = std::strcmp(argv[5], "transaction") == 0;

    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), "SQLAllocHandle", 0, nullptr);
    check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          "SQLSetEnvAttr", SQL_HANDLE_ENV, env);
    check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), "SQLAllocHandle", SQL_HANDLE_ENV, env);
    SQLCHAR completed[1024];
    SQLSMALLINT completedLength = 0;
    check(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connstr.c_str(), SQL_NTS, completed,
                           sizeof completed, &completedLength, SQL_DRIVER_NOPROMPT),
          "SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    if (transaction)
        check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              "SQLSetConnectAttr", SQL_HANDLE_DBC, dbc);
    check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), "SQLAllocHandle", SQL_HANDLE_DBC, dbc);
    check(SQLPrepare(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), "SQLPrepare", SQL_HANDLE_STMT, stmt);

    SQLBIGINT key = 0;
    SQLLEN keyIndicator = 0;
    check(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &key, 0,
                           &keyIndicator),
          "SQLBindParameter", SQL_HANDLE_STMT, stmt);
    char a[24], b[84], c[40];
    SQLLEN la = 0, lb = 0, lc = 0;
    check(SQLBindCol(stmt, 1, SQL_C_CHAR, a, sizeof a, &la), "SQLBindCol", SQL_HANDLE_STMT, stmt);
    check(SQLBindCol(stmt, 2, SQL_C_CHAR, b, sizeof b, &lb), "SQLBindCol", SQL_HANDLE_STMT, stmt);
    check(SQLBindCol(stmt, 3, SQL_C_CHAR, c, sizeof c, &lc), "SQLBindCol", SQL_HANDLE_STMT, stmt);

    unsigned long long checksum = 0;
    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        key = i % keys + 1;
        check(SQLExecute(stmt), "SQLExecute", SQL_HANDLE_STMT, stmt);
        SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) fail("SQLFetch (no row)", 0, nullptr);
        check(rc, "SQLFetch", SQL_HANDLE_STMT, stmt);
        checksum += static_cast<unsigned long long>(la + lb + lc);
        check(SQLFreeStmt(stmt, SQL_CLOSE), "SQLFreeStmt", SQL_HANDLE_STMT, stmt);
    }
    if (transaction)
        check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), "SQLEndTran", SQL_HANDLE_DBC, dbc);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    const double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                       static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
    std::printf("seconds=%.6f calls=%ld us_per_call=%.3f cpu_us_per_call=%.3f checksum=%llu\n",
                seconds, calls, seconds * 1e6 / static_cast<double>(calls),
                cpu * 1e6 / static_cast<double>(calls), checksum);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
