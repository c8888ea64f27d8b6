// The floor of the fetch benchmark: the ODBC calls that reading every value
// of a result whole as text needs, and nothing else, through the same driver
// manager and driver the module uses.
//
//   floor getdata|bind CONNSTR SQL MAXBUF [--checksum]
//
// getdata: SQLFetch, then SQLGetData(SQL_C_CHAR) per column into one reused
//          buffer that grows when a value does not fit (the module's design).
// bind:    SQLBindCol once per column, then SQLFetch only (what the driver
//          itself can give; buffers sized from the display size, or MAXBUF
//          for long columns; FLOOR_DESCRIBE=1 shows the sizes on stderr).
//
// Prints one line of key=value pairs: seconds (execute plus fetch loop),
// execute (the execute alone), rows, and with --checksum the CRC32 over all values (columns joined
// by \x1f, each row ended by \x1e, NULL read as ""), the byte count, and the number of values cut
// short (bind mode only).
#include "odbc-bench.h"

#include <sql.h>
#include <sqlext.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

const char* const kProgram = "floor";

namespace {

struct Checksum {
    bool on = false;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned long long bytes = 0;
    void value(int column, const char* data, std::size_t length) {
        if (!on) return;
        static const Bytef kUnit = 0x1f;
        if (column > 1) crc = crc32(crc, &kUnit, 1);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
        bytes += length;
    }
    void rowEnd() {
        if (!on) return;
        static const Bytef kRecord = 0x1e;
        crc = crc32(crc, &kRecord, 1);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: floor getdata|bind CONNSTR SQL MAXBUF [--checksum]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const bool bind = mode == "bind";
    if (!bind && mode != "getdata") {
        std::fprintf(stderr, "floor: unknown mode %s\n", argv[1]);
        return 2;
    }
    std::string connstr = argv[2];
    std::string sql = argv[3];
    const SQLLEN maxbuf = std::max(1L, std::strtol(argv[4], nullptr, 10));
    Checksum sum;
    sum.on = argc > 5 && std::strcmp(argv[5], "--checksum") == 0;

    // The same ODBC 2 style setup as the module.
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (SQLAllocEnv(&env) != SQL_SUCCESS) fail("SQLAllocEnv", 0, nullptr);
    if (SQLAllocConnect(env, &dbc) != SQL_SUCCESS) fail("SQLAllocConnect", SQL_HANDLE_ENV, env);
    SQLCHAR completed[1024];
    SQLSMALLINT completedLength = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connstr.c_str(), SQL_NTS, completed,
                                    sizeof completed, &completedLength, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) fail("SQLDriverConnect", SQL_HANDLE_DBC, dbc);
    if (SQLAllocStmt(dbc, &stmt) != SQL_SUCCESS) fail("SQLAllocStmt", SQL_HANDLE_DBC, dbc);

    unsigned long long rows = 0, cut = 0;
    auto start = std::chrono::steady_clock::now();

    rc = SQLExecDirect(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) fail("SQLExecDirect", SQL_HANDLE_STMT, stmt);
    SQLSMALLINT columns = 0;
    if (SQLNumResultCols(stmt, &columns) != SQL_SUCCESS)
        fail("SQLNumResultCols", SQL_HANDLE_STMT, stmt);
    const double executed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!bind) {
        std::vector<char> buffer(256);  // small: some drivers pad the whole buffer
        for (;;) {
            rc = SQLFetch(stmt);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) fail("SQLFetch", SQL_HANDLE_STMT, stmt);
            for (SQLUSMALLINT column = 1; column <= columns; ++column) {
                std::size_t got = 0;
                for (;;) {
                    SQLLEN indicator = 0;
                    SQLLEN room = static_cast<SQLLEN>(buffer.size() - got);
                    rc =
                        SQLGetData(stmt, column, SQL_C_CHAR, buffer.data() + got, room, &indicator);
                    if (rc == SQL_SUCCESS) {
                        if (indicator != SQL_NULL_DATA) got += static_cast<std::size_t>(indicator);
                        break;
                    }
                    if (rc != SQL_SUCCESS_WITH_INFO) fail("SQLGetData", SQL_HANDLE_STMT, stmt);
                    if (indicator == SQL_NULL_DATA) break;
                    if (indicator != SQL_NO_TOTAL && indicator < room) {  // fitted after all
                        got += static_cast<std::size_t>(indicator);
                        break;
                    }
                    // Cut short: room-1 bytes arrived; the indicator held what
                    // remained before this read, or SQL_NO_TOTAL.
                    got += static_cast<std::size_t>(room - 1);
                    std::size_t need =
                        indicator == SQL_NO_TOTAL
                            ? buffer.size() * 2
                            : got + static_cast<std::size_t>(indicator - (room - 1)) + 1;
                    buffer.resize(std::max(need, buffer.size() + 1));
                }
                sum.value(column, buffer.data(), got);
            }
            sum.rowEnd();
            ++rows;
        }
    } else {
        std::vector<std::vector<char>> buffers(columns);
        std::vector<SQLLEN> indicators(columns);
        for (SQLUSMALLINT column = 1; column <= columns; ++column) {
            SQLLEN display = 0;
            SQLLEN type = 0;
            SQLColAttribute(stmt, column, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display);
            SQLColAttribute(stmt, column, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type);
            // Long types, and display sizes of many kilobytes, are nominal
            // limits (SQLite's TEXT says 65536) rather than the width of the
            // values: those columns get room for any value the module would
            // return whole.
            bool isLong =
                type == SQL_LONGVARCHAR || type == SQL_WLONGVARCHAR || type == SQL_LONGVARBINARY;
            SQLLEN size = (isLong || display <= 0 || display > 8000) ? maxbuf : display;
            if (std::getenv("FLOOR_DESCRIBE"))
                std::fprintf(stderr, "column %d: type %ld display %ld bound %ld\n", column,
                             static_cast<long>(type), static_cast<long>(display),
                             static_cast<long>(size));
            buffers[column - 1].resize(static_cast<std::size_t>(size) + 1);
            if (SQLBindCol(stmt, column, SQL_C_CHAR, buffers[column - 1].data(), size + 1,
                           &indicators[column - 1]) != SQL_SUCCESS)
                fail("SQLBindCol", SQL_HANDLE_STMT, stmt);
        }
        for (;;) {
            rc = SQLFetch(stmt);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) fail("SQLFetch", SQL_HANDLE_STMT, stmt);
            if (sum.on) {
                for (SQLUSMALLINT column = 1; column <= columns; ++column) {
                    SQLLEN indicator = indicators[column - 1];
                    const std::vector<char>& buffer = buffers[column - 1];
                    std::size_t length = 0;
                    if (indicator == SQL_NO_TOTAL ||
                        indicator >= static_cast<SQLLEN>(buffer.size())) {
                        ++cut;
                        length = buffer.size() - 1;
                    } else if (indicator > 0) {
                        length = static_cast<std::size_t>(indicator);
                    }
                    sum.value(column, buffer.data(), length);
                }
                sum.rowEnd();
            }
            ++rows;
        }
    }

    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SQLFreeStmt(stmt, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);

    std::printf("seconds=%.6f execute=%.6f rows=%llu peak_kb=%ld", seconds, executed, rows,
                peakKb());
    if (sum.on) std::printf(" crc=%08lx bytes=%llu cut=%llu", sum.crc, sum.bytes, cut);
    std::printf("\n");
    return 0;
}
