// Checks and times the row-set engine (src/odbc/rowset.cpp) on one back end:
// every fetch path against a row-by-row SQLGetData read of the same result,
// plus the driver behaviours the engine's per-driver choices rest on.
//
//   rowset check BACKEND CONNSTR         tables made here, every path compared
//   rowset time  BACKEND CONNSTR SQL N   N rounds of execute + each path's loop
//
// BACKEND is sqlite, postgres or mariadb (it picks the column types). Prints
// one line per finding; the exit status is 1 when a path the engine would
// choose by itself (auto) returns anything but what the row-by-row read does.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/rowset.h"

using tavrel::ColumnShape;
using tavrel::DriverTraits;
using tavrel::FetchMode;
using tavrel::ReadFailure;
using tavrel::RowSet;

namespace {

// A cell starts as NULL and stops being NULL only when a read delivers a value, so an empty string
// (null false, no bytes) and NULL compare as different. That difference is one of the things the
// check looks for.
struct Cell {
    bool null = true;
    std::string bytes;
    bool operator==(const Cell& o) const { return null == o.null && bytes == o.bytes; }
};
using Table = std::vector<std::vector<Cell>>;

// Collects every diagnostic record of the handle, from record 1 until SQLGetDiagRec stops
// succeeding, each with a leading space so callers can append the result directly after a colon.
// It must run before the next ODBC call on the same handle, since that call replaces the records.
// A null handle gives an empty string.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string all;
    SQLCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length));
         ++i) {
        all += std::string(" [") + reinterpret_cast<char*>(state) + "] " +
               reinterpret_cast<char*>(text);
    }
    return all;
}

// Exit status 2 means the run itself broke, which keeps it apart from the 1 that check returns for
// an engine mismatch. std::exit does not unwind the stack, so the destructors of Connection and
// Statement do not run on this path.
[[noreturn]] void fail(const std::string& what, SQLSMALLINT type, SQLHANDLE handle) {
    std::fprintf(stderr, "rowset: %s failed:%s\n", what.c_str(), diagnostics(type, handle).c_str());
    std::exit(2);
}

// Owns the environment and connection handles. Callers declare it before their Statements, so C++
// destroys the statements first and the connection outlives every handle allocated from it.
struct Connection {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    explicit Connection(const std::string& connstr) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
            fail("SQLAllocHandle(ENV)", 0, nullptr);
        // The version has to be declared before a connection handle is allocated from the
        // environment; without it the driver manager refuses the allocation.
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
            fail("SQLAllocHandle(DBC)", SQL_HANDLE_ENV, env);
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connstr.c_str(), SQL_NTS, out,
                                            sizeof out, &outLength, SQL_DRIVER_NOPROMPT)))
            fail("SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    }
    ~Connection() {
        // Teardown mirrors the setup: disconnect, then free the connection, then the environment
        // it came from.
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

// Owns one statement handle. The one-argument form leaves it at the driver's defaults, as the
// reference read and the probes need; the form with traits and mode sets it up for the engine.
struct Statement {
    SQLHSTMT h = SQL_NULL_HSTMT;
    explicit Statement(Connection& c) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &h)))
            fail("SQLAllocHandle(STMT)", SQL_HANDLE_DBC, c.dbc);
    }
    // Delegates the allocation, then lets the engine configure the handle while nothing has been
    // executed on it. Callers must pass the same traits and mode to RowSet::open afterwards.
    Statement(Connection& c, const DriverTraits& traits, FetchMode mode) : Statement(c) {
        tavrel::prepareStatement(h, traits, mode);
    }
    ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
    // Executes a statement whose result is not wanted. mayFail is for DROP TABLE on a table that
    // may not exist yet, and SQL_NO_DATA is accepted because ODBC 3 answers it for statements that
    // touch no rows. Closing the cursor leaves the handle ready for the next run.
    void run(const std::string& sql, bool mayFail = false) {
        SQLRETURN rc = SQLExecDirect(h, (SQLCHAR*)sql.c_str(), SQL_NTS);
        // Only the first 80 characters of the SQL go into the message: the inserts into rs_long
        // carry literals of over 100,000.
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA && !mayFail)
            fail("SQLExecDirect " + sql.substr(0, 80), SQL_HANDLE_STMT, h);
        SQLFreeStmt(h, SQL_CLOSE);
    }
};

bool isBinary(SQLSMALLINT type) {
    return type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
}

// Needs an executed statement. The shapes are indexed from 0 while ODBC counts columns from 1,
// hence the i - 1. The binary flag set here decides whether the reference read asks for
// SQL_C_BINARY or SQL_C_CHAR.
std::vector<ColumnShape> describe(SQLHSTMT h) {
    SQLSMALLINT count = 0;
    SQLNumResultCols(h, &count);
    std::vector<ColumnShape> shapes(static_cast<std::size_t>(count));
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        ColumnShape& c = shapes[static_cast<std::size_t>(i - 1)];
        SQLCHAR name[256];
        SQLSMALLINT nameLength = 0, nullable = 0;
        if (!SQL_SUCCEEDED(SQLDescribeCol(h, static_cast<SQLUSMALLINT>(i), name, sizeof name,
                                          &nameLength, &c.type, &c.size, &c.scale, &nullable)))
            fail("SQLDescribeCol", SQL_HANDLE_STMT, h);
        c.binary = isBinary(c.type);
    }
    return shapes;
}

// The reference: one row per SQLFetch, each value whole with SQLGetData in
// pieces, nothing bound.
Table referenceRead(SQLHSTMT h, const std::vector<ColumnShape>& shapes) {
    Table rows;
    // Deliberately tiny, so that values longer than a few words already go through the piecewise
    // path below.
    std::vector<char> buffer(64);
    for (;;) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) fail("reference SQLFetch", SQL_HANDLE_STMT, h);
        std::vector<Cell> row(shapes.size());
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const SQLSMALLINT ctype = shapes[i].binary ? SQL_C_BINARY : SQL_C_CHAR;
            // SQL_C_CHAR ends each piece with a NUL, so a full buffer of 64 carries 63 bytes of
            // text; SQL_C_BINARY adds none and carries 64.
            const SQLLEN nul = shapes[i].binary ? 0 : 1;
            Cell& cell = row[i];
            for (;;) {
                SQLLEN indicator = 0;
                rc = SQLGetData(h, static_cast<SQLUSMALLINT>(i + 1), ctype, buffer.data(),
                                static_cast<SQLLEN>(buffer.size()), &indicator);
                if (rc == SQL_NO_DATA) break;
                if (!SQL_SUCCEEDED(rc)) fail("reference SQLGetData", SQL_HANDLE_STMT, h);
                // The cell keeps its default of NULL.
                if (indicator == SQL_NULL_DATA) break;
                cell.null = false;
                auto room = static_cast<SQLLEN>(buffer.size()) - nul;
                // The indicator tells what remained before this call, so more than fits means
                // another piece follows. A text of 150 bytes reports 150, 87 and 24 and is
                // appended as 63 + 63 + 24. SQL_SUCCESS_WITH_INFO with an indicator that fits is
                // some other warning, and the piece is then the last.
                if (rc == SQL_SUCCESS_WITH_INFO &&
                    (indicator == SQL_NO_TOTAL || indicator > room)) {
                    cell.bytes.append(buffer.data(), static_cast<std::size_t>(room));
                    continue;
                }
                // The last or only piece. An empty value comes here with indicator 0, appends
                // nothing, and stays non-NULL.
                cell.bytes.append(buffer.data(), static_cast<std::size_t>(indicator));
                break;
            }
        }
        rows.push_back(std::move(row));
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return rows;
}

// Names a failure for the printed reason; any kind not listed, including no failure, reads as
// none.
const char* kindName(ReadFailure::Kind k) {
    switch (k) {
        case ReadFailure::Kind::Odbc: return "odbc";
        case ReadFailure::Kind::Memory: return "memory";
        case ReadFailure::Kind::TooLong: return "too long";
        case ReadFailure::Kind::CutInBlock: return "cut in a block";
        default: return "none";
    }
}

// Reads the executed result through the engine; false and `why` on failure.
bool engineRead(SQLHSTMT h, const DriverTraits& traits, FetchMode mode, Table& rows,
                std::string& strategy, std::string& why) {
    // The shapes are described afresh from this statement, since the engine gets its own execute
    // rather than the result the reference was read from.
    std::vector<ColumnShape> shapes = describe(h);
    RowSet set;
    ReadFailure f;
    if (!set.open(h, shapes.data(), shapes.size(), traits, mode, SIZE_MAX, false, f)) {
        why = std::string("open: ") + kindName(f.kind) + " " + f.call +
              diagnostics(SQL_HANDLE_STMT, h);
        return false;
    }
    strategy = set.strategy(false);
    bool ok = true;
    for (;;) {
        bool info = false;
        // As used here, next answers 0 at the end of the result, a negative number on failure with
        // f filled in, and a positive number when a row is ready for value.
        int got = set.next(f, info);
        if (got == 0) break;
        if (got < 0) {
            why = std::string("next: ") + f.call + diagnostics(SQL_HANDLE_STMT, h);
            ok = false;
            break;
        }
        std::vector<Cell> row(shapes.size());
        for (std::size_t i = 0; i < shapes.size() && ok; ++i) {
            tavrel::Value v;
            if (!set.value(i, v, f, info)) {
                // The failing row is not in rows yet, so its number is the size plus one. Driver
                // records are added only for the Odbc kind; the other kinds are described by their
                // name and the call alone.
                why = std::string("row ") + std::to_string(rows.size() + 1) + " column " +
                      std::to_string(i + 1) + ": " + kindName(f.kind) + " " + f.call +
                      (f.kind == ReadFailure::Kind::Odbc ? diagnostics(SQL_HANDLE_STMT, h) : "");
                ok = false;
                break;
            }
            row[i].null = v.null;
            // The bytes are copied by length into the cell, so embedded NULs survive and the row
            // no longer depends on what the engine's Value points to when the next row is fetched.
            if (!v.null) row[i].bytes.assign(v.data, v.length);
        }
        if (!ok) break;
        rows.push_back(std::move(row));
    }
    set.release();
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

// Describes the first difference, or returns an empty string when the tables are equal. Cells of
// the common rows are compared before the row counts, so a wrong value is reported even if rows
// are missing too. Only sizes are printed: equal byte counts in a message mean the contents
// differ.
std::string compare(const Table& want, const Table& got) {
    for (std::size_t r = 0; r < std::min(want.size(), got.size()); ++r)
        for (std::size_t c = 0; c < want[r].size(); ++c)
            if (!(want[r][c] == got[r][c])) {
                const Cell& w = want[r][c];
                const Cell& g = got[r][c];
                return "row " + std::to_string(r + 1) + " column " + std::to_string(c + 1) +
                       ": want " + (w.null ? "NULL" : std::to_string(w.bytes.size()) + " bytes") +
                       ", got " + (g.null ? "NULL" : std::to_string(g.bytes.size()) + " bytes");
            }
    if (want.size() != got.size())
        return std::to_string(got.size()) + " rows of " + std::to_string(want.size());
    return "";
}

// --------------------------------------------------------------- tables

std::string repeat(const std::string& unit, std::size_t count) {
    std::string s;
    s.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        s += unit;
    return s;
}

// Rows where long, empty, NULL and binary values fall at the edges of blocks
// of 256 and inside them.
bool longRow(int id) { return id == 3 || id == 255 || id == 256 || id == 257 || id == 511; }

// Makes the tables that check reads: rs_tricky mixes types, lengths and NULLs, rs_plain is short
// and regular, rs_long has only large texts, and rs_nulls holds nothing but NULL. The values
// depend only on the row number, so each run builds the same data.
void makeTables(Connection& c, const std::string& backend) {
    Statement s(c);
    for (const char* t : {"rs_tricky", "rs_plain", "rs_long", "rs_nulls"})
        s.run(std::string("DROP TABLE ") + t, true);
    // Any other name is treated as MariaDB, in the column types here and in the parameter types
    // below.
    const bool sqlite = backend == "sqlite", pg = backend == "postgres";
    // Sixteen bytes is exactly the longest b built below: one NUL, up to 13 filler bytes and two
    // closing bytes.
    const std::string bin = sqlite ? "BLOB" : pg ? "BYTEA" : "VARBINARY(16)";
    // lb reaches 70,001 bytes, beyond the 65,535 of MariaDB's plain BLOB, hence LONGBLOB.
    const std::string lbin = sqlite ? "BLOB" : pg ? "BYTEA" : "LONGBLOB";
    const std::string dbl = pg ? "DOUBLE PRECISION" : "DOUBLE";
    const std::string text = sqlite || pg ? "TEXT" : "MEDIUMTEXT";  // MariaDB's TEXT: 64 KB
    // u is the column without a narrow declared width: free NUMERIC on PostgreSQL, 65 digits on
    // MariaDB, and on SQLite an INTEGER that is later given 200 digits.
    s.run("CREATE TABLE rs_tricky (id INTEGER, v VARCHAR(10), t " + text + ", b " + bin + ", lb " +
          lbin + ", n NUMERIC(10,2), d DATE, f " + dbl + ", i INTEGER" +
          (pg       ? ", u NUMERIC"
           : sqlite ? ", u INTEGER"
                    : ", u DECIMAL(65,30)") +
          ")");
    s.run("CREATE TABLE rs_plain (id INTEGER, r " + dbl +
          ", s20 VARCHAR(20), s100 VARCHAR(100), d DATE)");
    s.run("CREATE TABLE rs_long (id INTEGER, v " + text + ")");
    s.run("CREATE TABLE rs_nulls (a INTEGER, b VARCHAR(10), c " + text + ", d " + bin +
          ", e DATE)");

    Statement ins(c);
    if (!SQL_SUCCEEDED(
            SQLPrepare(ins.h,
                       (SQLCHAR*)"INSERT INTO rs_tricky (id, v, t, b, lb, n, d, f, i, u) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       SQL_NTS)))
        fail("SQLPrepare", SQL_HANDLE_STMT, ins.h);
    for (int id = 1; id <= 600; ++id) {
        // Rows 97, 194, 291, 388, 485 and 582 are NULL in every column but id. None of them is a
        // long row, so the two cases do not hide each other.
        const bool nulls = id % 97 == 0;
        std::string v, t, b, lb, n, d, f, i, u;
        if (longRow(id)) {
            // SQLite keeps any length in a VARCHAR(10); the servers keep ten
            // characters, here of four bytes each.
            v = sqlite ? repeat("v", 5000) : repeat("\xF0\x9F\x98\x80", 10);
            // Ten bytes times 7000 + id: 70,030 bytes in row 3 and 75,110 in row 511.
            t = repeat("long text ", 7000 + id);
        } else {
            // Short rows mix empty strings with two-byte UTF-8 letters, so byte lengths and
            // character counts differ. Row 35 has both v and t empty without being NULL.
            v = id % 5 == 0 ? "" : "é" + std::to_string(id);
            t = id % 7 == 0 ? "" : "text " + std::to_string(id) + " ünï";
        }
        // The lengths are given explicitly because a NUL would end a C string at once. Row 13
        // gives 1 + 13 + 2 = 16 bytes, row 14 only 3; every eleventh row is then made empty.
        b = std::string("\0", 1) + std::string(static_cast<std::size_t>(id % 14), '\x7f') +
            std::string("\0\xff", 2);
        if (id % 11 == 0) b.clear();
        // The long value is zeros up to a single closing 1, so a read that stops early or treats
        // it as text loses the byte that shows it.
        lb = id % 50 == 0 ? std::string(70000, '\0') + "\x01" : std::string("\0\0ab", 4);
        char num[64];
        // Runs from -299000.01 in row 1 through 0.00 in row 300 to 300000.00 in row 600, within
        // NUMERIC(10,2).
        std::snprintf(num, sizeof num, "%d.%02d", id * 1000 - 300000, id % 100);
        n = num;
        // Days stop at 28 so that every month accepts them: row 29 gives 2029-06-02.
        std::snprintf(num, sizeof num, "20%02d-%02d-%02d", id % 100, 1 + id % 12, 1 + id % 28);
        d = num;
        // Seventeen significant digits identify a double exactly. Odd rows are negative and all
        // exponents have three digits, which makes the text form long.
        std::snprintf(num, sizeof num, "%.17g",
                      (id % 2 ? -1.0 : 1.0) * 1.2345678901234567e300 / id);
        f = num;
        i = std::to_string(id * 7919);
        if (sqlite && id == 300) i = repeat("not a number ", 30);  // SQLite keeps it as text
        // Thirty digits before the point fit the 35 that DECIMAL(65,30) allows there, and are far
        // more than a double could hold, so a detour through floating point would show.
        u = pg || !sqlite ? "123456789012345678901234567890." + std::to_string(id) : i;
        if (sqlite && id == 301) u = repeat("9", 200);

        // The order is that of the placeholders, so k below is the column counted from 0: 3 and 4
        // are binary, 5 and 9 numeric, 6 the date, 7 the double, 8 the integer.
        std::vector<std::string> values = {std::to_string(id), v, t, b, lb, n, d, f, i, u};
        // Sized once before binding. The driver reads both values and lengths only at SQLExecute,
        // so neither vector may grow or go away between the binds and that call.
        std::vector<SQLLEN> lengths(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            const bool binary = k == 3 || k == 4;
            lengths[k] = nulls && k > 0 ? SQL_NULL_DATA : static_cast<SQLLEN>(values[k].size());
            // First choice by content: binary, the id, long text for t and anything over 100
            // bytes, VARCHAR otherwise. A long row's v is thus LONGVARCHAR on SQLite (5000 bytes)
            // but VARCHAR on the servers (40 bytes). The lines below replace it for typed columns.
            SQLSMALLINT sqltype = binary                             ? SQL_LONGVARBINARY
                                  : k == 0                           ? SQL_INTEGER
                                  : k == 2 || values[k].size() > 100 ? SQL_LONGVARCHAR
                                                                     : SQL_VARCHAR;
            if (k == 0) {
                // Static, so the bound address stays valid until SQLExecute reads it. The null
                // indicator pointer says the id is not NULL.
                static SQLINTEGER idValue;
                idValue = id;
                SQLBindParameter(ins.h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                 &idValue, 0, nullptr);
                continue;
            }
            // The servers are told the column's own type for the date, numeric and double
            // parameters, while SQLite keeps them as text. Integers are declared as such
            // everywhere but in SQLite's row 300, whose text is no number.
            if (k == 6 && !sqlite) sqltype = SQL_TYPE_DATE;
            if ((k == 5 || k == 9) && !sqlite) sqltype = SQL_NUMERIC;
            if (k == 7 && !sqlite) sqltype = SQL_DOUBLE;
            if (k == 8 && !(sqlite && id == 300)) sqltype = SQL_INTEGER;
            // An empty value still declares a size of 1, and numerics declare 60 digits with 30
            // after the point, enough for the 30 leading digits of u.
            SQLULEN columnSize = std::max<SQLULEN>(1, values[k].size());
            if (sqltype == SQL_NUMERIC) columnSize = 60;
            if (SQLBindParameter(ins.h, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT,
                                 binary ? SQL_C_BINARY : SQL_C_CHAR, sqltype, columnSize,
                                 sqltype == SQL_NUMERIC ? 30 : 0,
                                 const_cast<char*>(values[k].data()),
                                 static_cast<SQLLEN>(values[k].size()), &lengths[k]) != SQL_SUCCESS)
                fail("SQLBindParameter", SQL_HANDLE_STMT, ins.h);
        }
        SQLRETURN rc = SQLExecute(ins.h);
        if (!SQL_SUCCEEDED(rc))
            fail("INSERT rs_tricky row " + std::to_string(id), SQL_HANDLE_STMT, ins.h);
    }

    Statement plain(c);
    std::string batch;
    for (int id = 1; id <= 1000; ++id) {
        char row[400];
        // Every multiple of 3.125 is exact in binary and in three decimals (row 1 is -996.875), so
        // r has no rounding of its own. The strings reach 20 and 100 characters, the full declared
        // widths, and the temporaries behind c_str() live until snprintf returns.
        std::snprintf(row, sizeof row, "(%d, %.3f, '%s', '%s', '2001-%02d-%02d')", id,
                      id * 3.125 - 1000, repeat("s", 1 + id % 20).c_str(),
                      repeat("t", 1 + id % 100).c_str(), 1 + id % 12, 1 + id % 28);
        batch += (batch.empty() ? "" : ", ") + std::string(row);
        // Ten inserts of 100 rows each. As 1000 is a multiple of 100, no partial batch is left
        // after the loop.
        if (id % 100 == 0) {
            plain.run("INSERT INTO rs_plain VALUES " + batch);
            batch.clear();
        }
    }
    // Twenty values of 100,010 to 100,200 bytes, each of a different length, so a length carried
    // over from a neighbouring row is noticed.
    for (int id = 1; id <= 20; ++id)
        plain.run("INSERT INTO rs_long VALUES (" + std::to_string(id) + ", '" +
                  repeat("0123456789", 10000 + id) + "')");
    // More than 256 rows, so the all-NULL result also crosses a block edge. The rows are
    // identical, which is why its query needs no ORDER BY.
    for (int k = 0; k < 300; ++k)
        plain.run("INSERT INTO rs_nulls VALUES (NULL, NULL, NULL, NULL, NULL)");
}

// --------------------------------------------------------------- probes

// The probes' block of 8 rows of rs_probe, bound: ids whole, values in 4
// bytes so that every value arrives cut.
struct ProbeBlock {
    // The driver writes to these members at each fetch through the addresses given in run, so the
    // block must stay in place for as long as rows are fetched.
    SQLULEN fetched = 0;
    SQLUSMALLINT status[8] = {};
    char ids[8][16] = {};
    SQLLEN idInd[8] = {};
    // Three characters and the NUL: every value of rs_probe arrives here as "val", with the rest
    // left for SQLGetData.
    char values[8][4] = {};
    SQLLEN valueInd[8] = {};

    // Binds and executes; false when the execute fails.
    bool run(SQLHSTMT h) {
        SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(8), 0);
        SQLSetStmtAttr(h, SQL_ATTR_ROW_STATUS_PTR, status, 0);
        SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        // Binding is by column, so the length passed is also the distance between rows: 16 bytes
        // for the ids and 4 for the values.
        SQLBindCol(h, 1, SQL_C_CHAR, ids, sizeof ids[0], idInd);
        SQLBindCol(h, 2, SQL_C_CHAR, values, sizeof values[0], valueInd);
        return SQL_SUCCEEDED(
            SQLExecDirect(h, (SQLCHAR*)"SELECT id, v FROM rs_probe ORDER BY id", SQL_NTS));
    }
};

// Inside a block of 8 rows whose values are longer than their bound 4
// bytes: does SQLSetPos + SQLGetData read each row's own value, and does
// the next block still start at the row after this one?
std::string probeBlockReread(Connection& c) {
    // Makes rs_probe, which the other two probes read as well, so this one has to run first.
    Statement s(c);
    s.run("DROP TABLE rs_probe", true);
    s.run("CREATE TABLE rs_probe (id INTEGER, v VARCHAR(40))");
    for (int id = 1; id <= 16; ++id)
        s.run("INSERT INTO rs_probe VALUES (" + std::to_string(id) + ", 'value of row " +
              std::to_string(id) + "')");
    Statement q(c);
    ProbeBlock b;
    if (!b.run(q.h)) return "execute failed:" + diagnostics(SQL_HANDLE_STMT, q.h);
    SQLULEN& fetched = b.fetched;
    auto& ids = b.ids;
    std::string result;
    int wrong = 0;
    for (int block = 0; block < 2; ++block) {
        // Cut values make this SQL_SUCCESS_WITH_INFO, which counts as success.
        SQLRETURN rc = SQLFetch(q.h);
        if (!SQL_SUCCEEDED(rc))
            return "block fetch " + std::to_string(block + 1) + " answered " + std::to_string(rc) +
                   diagnostics(SQL_HANDLE_STMT, q.h) + "; so far:" + result;
        // The second block must start at row 9; anything else means the positioned reads in the
        // first block moved the cursor.
        if (std::atoi(ids[0]) != block * 8 + 1)
            result += " block " + std::to_string(block + 1) + " starts at row " + ids[0] + ";";
        // Rows 1, 4 and 7 of each block, that is 1, 4, 7, 9, 12 and 15 of the result: the first
        // row and later ones, with rows skipped in between. SQLSetPos counts rows from 1 within
        // the block.
        for (SQLULEN r = 1; r <= fetched; r += 3) {
            if (!SQL_SUCCEEDED(SQLSetPos(q.h, static_cast<SQLSETPOSIROW>(r), SQL_POSITION,
                                         SQL_LOCK_NO_CHANGE))) {
                result += " SQLSetPos refused:" + diagnostics(SQL_HANDLE_STMT, q.h) + ";";
                ++wrong;
                continue;
            }
            char whole[64] = "";
            SQLLEN ind = 0;
            rc = SQLGetData(q.h, 2, SQL_C_CHAR, whole, sizeof whole, &ind);
            std::string want = "value of row " + std::to_string(block * 8 + static_cast<int>(r));
            if (!SQL_SUCCEEDED(rc) || want != whole) {
                result += " row " + std::to_string(block * 8 + static_cast<int>(r)) + " read '" +
                          (SQL_SUCCEEDED(rc) ? whole
                                             : "(error" + diagnostics(SQL_HANDLE_STMT, q.h) + ")") +
                          "';";
                ++wrong;
            }
        }
    }
    // Both are tested because a block starting at the wrong row adds to result without counting in
    // wrong.
    return wrong == 0 && result.empty() ? "correct" : "WRONG:" + result;
}

// After a one-row fetch with a value cut in its bound buffer: does
// SQLGetData on that bound column read it whole?
std::string probeRowReread(Connection& c) {
    Statement q(c);
    char ids[16];
    SQLLEN idInd = 0;
    char value[4];
    SQLLEN valueInd = 0;
    // The row array size stays at its default of 1, so plain variables serve as buffers and no
    // SQLSetPos is needed before SQLGetData.
    SQLBindCol(q.h, 1, SQL_C_CHAR, ids, sizeof ids, &idInd);
    SQLBindCol(q.h, 2, SQL_C_CHAR, value, sizeof value, &valueInd);
    if (!SQL_SUCCEEDED(
            SQLExecDirect(q.h, (SQLCHAR*)"SELECT id, v FROM rs_probe ORDER BY id", SQL_NTS)))
        return "execute failed:" + diagnostics(SQL_HANDLE_STMT, q.h);
    int wrong = 0;
    for (int row = 1; row <= 16; ++row) {
        if (!SQL_SUCCEEDED(SQLFetch(q.h))) return "fetch failed";
        char whole[64] = "";
        SQLLEN ind = 0;
        SQLRETURN rc = SQLGetData(q.h, 2, SQL_C_CHAR, whole, sizeof whole, &ind);
        if (!SQL_SUCCEEDED(rc) || std::string("value of row ") + std::to_string(row) != whole)
            ++wrong;
    }
    return wrong == 0 ? "correct" : "WRONG in " + std::to_string(wrong) + " of 16 rows";
}

// With a static cursor: a block of 8, then each cut row fetched again alone
// (SQL_FETCH_ABSOLUTE with one row per fetch) and read with SQLGetData, then
// blocks again from the row after the block.
std::string probeScrollReread(Connection& c) {
    Statement q(c);
    // The cursor type has to be set before the execute. SQL_SUCCESS_WITH_INFO counts as a refusal
    // too, since a driver answers it when it puts another cursor type in place of the one asked
    // for.
    SQLRETURN rc = SQLSetStmtAttr(q.h, SQL_ATTR_CURSOR_TYPE,
                                  reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
    if (rc != SQL_SUCCESS) return "static cursor refused (" + std::to_string(rc) + ")";
    ProbeBlock b;
    if (!b.run(q.h)) return "execute failed:" + diagnostics(SQL_HANDLE_STMT, q.h);
    SQLULEN& fetched = b.fetched;
    auto& ids = b.ids;
    std::string result;
    for (int block = 0; block < 2; ++block) {
        // The single-row reads at the end of the previous round left the size at 1.
        SQLSetStmtAttr(q.h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(8), 0);
        rc = SQLFetchScroll(q.h, SQL_FETCH_ABSOLUTE, block * 8 + 1);
        if (!SQL_SUCCEEDED(rc))
            return "block fetch " + std::to_string(block + 1) + " answered " + std::to_string(rc) +
                   diagnostics(SQL_HANDLE_STMT, q.h) + "; so far:" + result;
        // This has to be looked at before the single-row fetches, which overwrite both ids[0] and
        // fetched.
        if (std::atoi(ids[0]) != block * 8 + 1 || fetched != 8)
            result += " block " + std::to_string(block + 1) + " starts at row " + ids[0] + ";";
        SQLSetStmtAttr(q.h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
        // Rows 2, 5 and 8 of the block, so 10, 13 and 16 in the second. Absolute row numbers count
        // from the start of the result, not of the block.
        for (int r = 2; r <= 8; r += 3) {
            int row = block * 8 + r;
            rc = SQLFetchScroll(q.h, SQL_FETCH_ABSOLUTE, row);
            char whole[64] = "";
            SQLLEN ind = 0;
            if (SQL_SUCCEEDED(rc)) rc = SQLGetData(q.h, 2, SQL_C_CHAR, whole, sizeof whole, &ind);
            std::string want = "value of row " + std::to_string(row);
            if (!SQL_SUCCEEDED(rc) || want != whole)
                result += " row " + std::to_string(row) + " read '" +
                          (SQL_SUCCEEDED(rc) ? whole
                                             : "(error" + diagnostics(SQL_HANDLE_STMT, q.h) + ")") +
                          "';";
        }
    }
    SQLSetStmtAttr(q.h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(8), 0);
    // The result has 16 rows, so a block asked for at 17 must answer SQL_NO_DATA; a reader working
    // this way finds the end of the result by it.
    rc = SQLFetchScroll(q.h, SQL_FETCH_ABSOLUTE, 17);
    if (rc != SQL_NO_DATA) result += " past the end answered " + std::to_string(rc) + ";";
    return result.empty() ? "correct" : "WRONG:" + result;
}

// Prints what the driver claims and, below it, what the engine settled on, so that the probe lines
// that follow can be held against both. A question the driver does not answer leaves its text
// empty or its extension flags at 0.
void printTraits(Connection& c, const DriverTraits& t) {
    char dbms[128] = "", driver[128] = "", version[64] = "";
    SQLSMALLINT length = 0;
    SQLGetInfo(c.dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &length);
    SQLGetInfo(c.dbc, SQL_DRIVER_NAME, driver, sizeof driver, &length);
    SQLGetInfo(c.dbc, SQL_DRIVER_VER, version, sizeof version, &length);
    SQLUINTEGER extensions = 0;
    SQLGetInfo(c.dbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr);
    std::printf("driver: %s %s (%s); SQL_GETDATA_EXTENSIONS:%s%s%s%s\n", driver, version, dbms,
                extensions & SQL_GD_ANY_COLUMN ? " ANY_COLUMN" : "",
                extensions & SQL_GD_ANY_ORDER ? " ANY_ORDER" : "",
                extensions & SQL_GD_BLOCK ? " BLOCK" : "",
                extensions & SQL_GD_BOUND ? " BOUND" : "");
    std::printf("engine traits: blockReread=%d scrollReread=%d trustedSizes=%d getdataBound=%d\n",
                t.blockReread, t.scrollReread, t.trustedSizes, t.getdataBound);
}

// Builds the tables, runs the probes, then reads each query once by reference and once per fetch
// mode. The probes are only printed; the exit status depends on the comparisons alone.
int check(const std::string& backend, const std::string& connstr) {
    Connection c(connstr);
    DriverTraits traits = tavrel::driverTraits(c.dbc);
    printTraits(c, traits);
    makeTables(c, backend);
    std::printf("probe: SQLSetPos + SQLGetData inside a block: %s\n", probeBlockReread(c).c_str());
    std::printf("probe: static cursor, cut rows fetched again alone: %s\n",
                probeScrollReread(c).c_str());
    std::printf("probe: SQLGetData on a cut bound value after a one-row fetch: %s\n",
                probeRowReread(c).c_str());

    int bad = 0;
    // The last query gives two short rows with the text column ahead of id: a result smaller than
    // a block, in another column order.
    const char* queries[] = {
        "SELECT id, v, t, b, lb, n, d, f, i, u FROM rs_tricky ORDER BY id",
        "SELECT id, r, s20, s100, d FROM rs_plain ORDER BY id",
        "SELECT id, v FROM rs_long ORDER BY id",
        "SELECT a, b, c, d, e FROM rs_nulls",
        "SELECT v, id FROM rs_tricky WHERE id < 3 ORDER BY id",
    };
    for (const char* sql : queries) {
        Table want;
        {
            // The scope frees the reference statement, and its cursor with it, before the engine
            // executes the same SQL.
            Statement s(c);
            if (!SQL_SUCCEEDED(SQLExecDirect(s.h, (SQLCHAR*)sql, SQL_NTS)))
                fail(sql, SQL_HANDLE_STMT, s.h);
            want = referenceRead(s.h, describe(s.h));
        }
        std::printf("%s (%zu rows)\n", sql, want.size());
        for (FetchMode mode :
             {FetchMode::Auto, FetchMode::Blocks, FetchMode::Rows, FetchMode::GetData}) {
            // Each mode gets a new handle, so no binding or attribute of the previous mode carries
            // over.
            Statement s(c, traits, mode);
            if (!SQL_SUCCEEDED(SQLExecDirect(s.h, (SQLCHAR*)sql, SQL_NTS)))
                fail(sql, SQL_HANDLE_STMT, s.h);
            Table got;
            std::string strategy, why;
            bool ok = engineRead(s.h, traits, mode, got, strategy, why);
            std::string diff = ok ? compare(want, got) : "";
            const char* verdict = !ok ? "FAILS" : diff.empty() ? "same" : "DIFFERS";
            std::printf("  %-7s %-52s %s%s%s\n", tavrel::fetchModeName(mode), strategy.c_str(),
                        verdict, ok && diff.empty() ? "" : ": ", ok ? diff.c_str() : why.c_str());
            // In auto mode a failure counts as well as a difference, because the engine chose the
            // path itself.
            if (mode == FetchMode::Auto && !(ok && diff.empty())) ++bad;
            // A forced path may refuse (a cut it cannot re-read), never differ.
            if (mode != FetchMode::Auto && ok && !diff.empty()) ++bad;
        }
    }
    std::printf("%s: %s\n", backend.c_str(),
                bad ? "ENGINE WRONG" : "every path correct or refusing");
    return bad ? 1 : 0;
}

// Runs all four modes within each round instead of one mode after another, so a drift in server or
// cache speed touches them alike.
int timing(const std::string& connstr, const std::string& sql, int rounds) {
    Connection c(connstr);
    DriverTraits traits = tavrel::driverTraits(c.dbc);
    for (int round = 0; round < rounds; ++round) {
        for (FetchMode mode :
             {FetchMode::Auto, FetchMode::Blocks, FetchMode::Rows, FetchMode::GetData}) {
            Statement s(c, traits, mode);
            // Taken after the statement is allocated and prepared for the mode, so execute covers
            // SQLExecDirect alone. The fetch time, from t1 to t2, includes describing the columns
            // and opening the row set as well as the loop.
            auto t0 = std::chrono::steady_clock::now();
            if (!SQL_SUCCEEDED(SQLExecDirect(s.h, (SQLCHAR*)sql.c_str(), SQL_NTS)))
                fail(sql, SQL_HANDLE_STMT, s.h);
            auto t1 = std::chrono::steady_clock::now();
            std::vector<ColumnShape> shapes = describe(s.h);
            RowSet set;
            ReadFailure f;
            if (!set.open(s.h, shapes.data(), shapes.size(), traits, mode, SIZE_MAX, false, f))
                fail("open", SQL_HANDLE_STMT, s.h);
            unsigned long long rows = 0, bytes = 0;
            bool info = false;
            while (set.next(f, info) > 0) {
                for (std::size_t i = 0; i < shapes.size(); ++i) {
                    tavrel::Value v;
                    // Asks for every column of every row, since a path may leave the work of
                    // getting a value until it is asked for. Nothing is copied or compared here,
                    // unlike in engineRead.
                    if (!set.value(i, v, f, info)) fail("value", SQL_HANDLE_STMT, s.h);
                    bytes += v.length;
                }
                ++rows;
            }
            auto t2 = std::chrono::steady_clock::now();
            std::printf("%-8s execute %.4f fetch %.4f rows %llu bytes %llu  %s\n",
                        tavrel::fetchModeName(mode),
                        std::chrono::duration<double>(t1 - t0).count(),
                        std::chrono::duration<double>(t2 - t1).count(), rows, bytes,
                        set.strategy(false).c_str());
            set.release();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "check") == 0) return check(argv[2], argv[3]);
    // atoi gives 0 for text that is no number, and max turns that, like a negative count, into one
    // round.
    if (argc >= 6 && std::strcmp(argv[1], "time") == 0)
        return timing(argv[3], argv[4], std::max(1, std::atoi(argv[5])));
    std::fprintf(stderr,
                 "usage: rowset check BACKEND CONNSTR\n"
                 "       rowset time BACKEND CONNSTR SQL ROUNDS\n");
    return 2;
}
