// What a driver does with parameter arrays, checked rather than believed:
// the facts execute_many's per-driver choices rest on (DriverTraits in
// src/odbc/rowset.h: paramArrays, arrayFailure, arrayBytes).
//
//   paramarrays CONNSTR BYTESTYPE
//
// Creates and drops table pa. Prints what the driver claims
// (SQL_PARAM_ARRAY_ROW_COUNTS), then for a 10-row array of INSERTs, in a
// transaction that already holds one row: on success the count processed,
// the status array and the row counts (one, or one per row through
// SQLMoreResults); with row 5 failing (a duplicate key) the return code,
// the count processed, the status array, which rows of the array stayed,
// whether the transaction goes on (the earlier row still there, a commit
// works); and whether bytes of different lengths in one array arrive with
// their own lengths.
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

SQLHDBC dbc = nullptr;

void exec(const char* sql) {
    SQLHSTMT s = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
    SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
}

std::string column(const char* sql) {
    SQLHSTMT s = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
    std::string out;
    if (SQL_SUCCEEDED(
            SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
        while (SQL_SUCCEEDED(SQLFetch(s))) {
            char value[64] = "";
            SQLLEN ind = 0;
            SQLGetData(s, 1, SQL_C_CHAR, value, sizeof value, &ind);
            out += out.empty() ? "" : ",";
            out += ind == SQL_NULL_DATA ? "NULL" : value;
        }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return out;
}

void state(SQLHSTMT s, char (&out)[6]) {
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLCHAR text[256];
    out[0] = '\0';
    SQLGetDiagRec(SQL_HANDLE_STMT, s, 1, reinterpret_cast<SQLCHAR*>(out), &native, text,
                  sizeof text, &length);
}

// One 10-row array of INSERTs; `failAt` (0-based) repeats the earlier row's key.
void insertArray(int failAt) {
    constexpr int n = 10;
    long long ids[n];
    SQLLEN idInd[n];
    for (int i = 0; i < n; ++i) {
        ids[i] = i == failAt ? 1000 : i;
        idInd[i] = 0;
    }
    SQLUSMALLINT status[n];
    for (auto& s : status)
        s = 0xEEEE;  // untouched
    SQLULEN processed = 0xEEEE;
    SQLHSTMT s = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
    SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO pa (id) VALUES (?)")),
               SQL_NTS);
    SQLSetStmtAttr(s, SQL_ATTR_PARAM_BIND_TYPE,
                   reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
    SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(n)),
                   0);
    SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
    SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, ids, 0, idInd);
    SQLRETURN rc = SQLExecute(s);
    char st[6];
    state(s, st);
    std::printf("  %s: SQLExecute %d%s%s, processed %lu, status",
                failAt < 0 ? "all good" : "row 5 fails", rc, st[0] ? " state " : "", st,
                static_cast<unsigned long>(processed));
    for (auto v : status)
        std::printf(" %u", v);
    if (SQL_SUCCEEDED(rc)) {
        SQLLEN rows = -1;
        SQLRowCount(s, &rows);
        int more = 0;
        while (SQLMoreResults(s) == SQL_SUCCESS && more < 20)
            ++more;
        std::printf(", row count %ld, then %d more results", static_cast<long>(rows), more);
    }
    std::printf("\n");
    SQLFreeHandle(SQL_HANDLE_STMT, s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: paramarrays CONNSTR BYTESTYPE\n");
        return 2;
    }
    SQLHENV env = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS,
                                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
        std::fprintf(stderr, "paramarrays: connect failed\n");
        return 2;
    }
    SQLUINTEGER counts = 0;
    SQLGetInfo(dbc, SQL_PARAM_ARRAY_ROW_COUNTS, &counts, sizeof counts, nullptr);
    std::printf("  claims: SQL_PARAM_ARRAY_ROW_COUNTS %u (%s)\n", counts,
                counts == SQL_PARC_BATCH      ? "one count per row"
                : counts == SQL_PARC_NO_BATCH ? "one count for the array"
                                              : "not answered");
    exec("DROP TABLE pa");
    std::string ddl =
        std::string("CREATE TABLE pa (id INTEGER NOT NULL PRIMARY KEY, b ") + argv[2] + ")";
    exec(ddl.c_str());
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                      0);
    for (int failAt : {-1, 5}) {
        exec("DELETE FROM pa");
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
        exec("INSERT INTO pa (id) VALUES (1000)");
        insertArray(failAt);
        std::string kept = column("SELECT id FROM pa WHERE id < 1000 ORDER BY id");
        std::string earlier = column("SELECT COUNT(*) FROM pa WHERE id = 1000");
        SQLRETURN commit = SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
        std::printf(
            "    rows of the array there: [%s]; the earlier row: %s; commit %d; after it: %s "
            "rows\n",
            kept.c_str(), earlier.c_str(), commit, column("SELECT COUNT(*) FROM pa").c_str());
    }
    // Bytes of lengths 1, 5 and 3 in one array.
    exec("DELETE FROM pa");
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
    {
        long long ids[3] = {1, 2, 3};
        SQLLEN idInd[3] = {0, 0, 0};
        char bytes[3][8] = {
            {'\x01'}, {'\x02', '\x02', '\x02', '\x02', '\x02'}, {'\x03', '\x00', '\x03'}};
        SQLLEN lengths[3] = {1, 5, 3};
        SQLHSTMT s = nullptr;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
        SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("INSERT INTO pa VALUES (?, ?)")),
                   SQL_NTS);
        SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{3}), 0);
        SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, ids, 0, idInd);
        SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 8, 0, bytes, 8,
                         lengths);
        SQLRETURN rc = SQLExecute(s);
        SQLFreeHandle(SQL_HANDLE_STMT, s);
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
        std::printf(
            "  bytes of lengths 1,5,3 in one array (buffers of 8): SQLExecute %d, stored lengths "
            "%s\n",
            rc, column("SELECT LENGTH(b) FROM pa ORDER BY id").c_str());
    }
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    exec("DROP TABLE pa");
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
