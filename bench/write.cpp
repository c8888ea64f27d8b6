// The C forms of the write benchmark: inserting ROWS rows (integer,
// 20-character text, double) into table w in one transaction, through the
// same driver manager and driver the module uses.
//
//   write rows|arrays CONNSTR ROWS [ARRAY]
//
// rows:   bound once, then SQLExecute per row (the values rewritten in place);
// arrays: column-wise parameter arrays of ARRAY rows (1000), SQLExecute per
//         array.
//
// Empties the table first (not timed; $WRITE_EMPTY, else DELETE FROM w), then prints one line of
// key=value pairs: seconds (the insert loop and the commit), rows, and peak_kb.
#include "odbc-bench.h"

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

const char* const kProgram = "write";

namespace {

// The values of row i, as the Perl programs make them.
void text20(long long i, char* out) {
    std::snprintf(out, 21, "row%017llu",
                  static_cast<unsigned long long>(i) % 100000000000000000ULL);
}
double real(long long i) { return static_cast<double>(i) * 0.25 + 0.1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: write rows|arrays CONNSTR ROWS [ARRAY]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const long long rows = std::atoll(argv[3]);
    const long long array = argc > 4 ? std::atoll(argv[4]) : 1000;
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLHSTMT st = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[2]), SQL_NTS, nullptr, 0,
                           nullptr, SQL_DRIVER_NOPROMPT),
          "SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
          "SQLSetConnectAttr", SQL_HANDLE_DBC, dbc);
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    // bench/writes empties the table with TRUNCATE where there is one, so
    // that no purge of the last run's rows runs on the server meanwhile.
    const char* empty = std::getenv("WRITE_EMPTY") ? std::getenv("WRITE_EMPTY") : "DELETE FROM w";
    SQLRETURN deleted =
        SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(empty)), SQL_NTS);
    if (deleted != SQL_NO_DATA) check(deleted, "DELETE", SQL_HANDLE_STMT, st);
    check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), "SQLEndTran", SQL_HANDLE_DBC, dbc);
    SQLFreeStmt(st, SQL_CLOSE);

    auto start = std::chrono::steady_clock::now();
    check(SQLPrepare(
              st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO w VALUES (?, ?, ?)")),
              SQL_NTS),
          "SQLPrepare", SQL_HANDLE_STMT, st);
    if (mode == "rows") {
        long long id = 0;
        char text[21] = "";
        double r = 0;
        SQLLEN idLen = 0, textLen = 20, rLen = 0;
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &id, 0, &idLen);
        SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text, 21,
                         &textLen);
        SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &r, 0, &rLen);
        for (long long i = 1; i <= rows; ++i) {
            id = i;
            text20(i, text);
            r = real(i);
            check(SQLExecute(st), "SQLExecute", SQL_HANDLE_STMT, st);
        }
    } else if (mode == "arrays") {
        std::vector<long long> ids(static_cast<std::size_t>(array));
        std::vector<char> texts(static_cast<std::size_t>(array) * 21);
        std::vector<double> reals(static_cast<std::size_t>(array));
        std::vector<SQLLEN> idLen(static_cast<std::size_t>(array), 0);
        std::vector<SQLLEN> textLen(static_cast<std::size_t>(array), 20);
        std::vector<SQLLEN> rLen(static_cast<std::size_t>(array), 0);
        std::vector<SQLUSMALLINT> status(static_cast<std::size_t>(array));
        SQLULEN processed = 0;
        SQLSetStmtAttr(st, SQL_ATTR_PARAM_BIND_TYPE,
                       reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
        SQLSetStmtAttr(st, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
        SQLSetStmtAttr(st, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, ids.data(), 0,
                         idLen.data());
        SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, texts.data(), 21,
                         textLen.data());
        SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, reals.data(), 0,
                         rLen.data());
        for (long long first = 1; first <= rows; first += array) {
            long long n = std::min(array, rows - first + 1);
            for (long long k = 0; k < n; ++k) {
                ids[static_cast<std::size_t>(k)] = first + k;
                text20(first + k, &texts[static_cast<std::size_t>(k) * 21]);
                reals[static_cast<std::size_t>(k)] = real(first + k);
            }
            SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(n)), 0);
            check(SQLExecute(st), "SQLExecute", SQL_HANDLE_STMT, st);
            SQLFreeStmt(st, SQL_CLOSE);
        }
    } else {
        std::fprintf(stderr, "write: unknown mode %s\n", mode.c_str());
        return 2;
    }
    check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), "SQLEndTran", SQL_HANDLE_DBC, dbc);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.6f rows=%lld peak_kb=%ld\n", seconds, rows, peakKb());
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
