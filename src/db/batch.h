// Rows for one statement run many times: a chunk of rows copied out of the
// caller's values, bounded in rows and bytes whatever the number of rows of
// the whole call, and bound column-wise as ODBC parameter arrays.
#pragma once

#include <cstddef>
#include <vector>

#include "db/parameters.h"

namespace tavrel::db {

// How execute_many sends its rows: Auto uses parameter arrays where the
// driver's handling of them is known to be right, else one execution per
// row; the others force one way (a tuning and diagnostic knob).
enum class BulkMode { Auto, Arrays, Rows };

// "auto", "arrays" or "rows"; false for anything else.
bool parseBulkMode(const char* text, std::size_t length, BulkMode& mode) noexcept;

class Batch {
public:
    static constexpr std::size_t kDefaultRows = 1000;
    // Bytes of bound buffers (widest value of each column times the rows)
    // and of values a chunk holds at most; a single row over it is a chunk
    // of its own.
    static constexpr std::size_t kDefaultBytes = std::size_t{8} << 20;

    // Starts an empty chunk of `columns` values per row.
    void reset(int columns, std::size_t maxRows, std::size_t maxBytes) noexcept;
    void clear() noexcept;
    // Whether `row` can join the chunk without passing its bounds (always
    // true for an empty chunk).
    bool fits(const Param* row) const noexcept;
    // Copies the values of `row` in; false when memory runs out.
    bool add(const Param* row) noexcept;

    std::size_t rows() const noexcept { return rows_; }
    int columns() const noexcept { return columns_; }
    // The values of row `r`, as Params that point into the chunk (valid
    // until it changes); `out` has columns() entries.
    void row(std::size_t r, Param* out) const noexcept;

    // The first text value (of the first row that has one) holding a NUL
    // byte; false when none does.
    bool findNul(std::size_t& row, int& column) const noexcept;

    // Binds the chunk as parameter arrays of rows() rows, column by column,
    // with the declared types where given (`declared` may be null). False
    // when a column holds bytes and other values together (the caller then
    // runs it row by row), or bytes where `bytesOk` is false, or a column
    // goes as texts where `textsOk` is false, or memory runs out
    // (`outOfMemory`); `call` names the ODBC function that failed when one
    // did.
    bool bind(SQLHSTMT hstmt, const Declared* declared, bool bytesOk, bool textsOk,
              bool& outOfMemory, SQLRETURN& rc, const char*& call) noexcept;

private:
    struct Cell {
        Param::Kind kind;
        long long integer;   // Integer
        std::size_t offset;  // Text, Bytes and a Real's digits: in arena_
        std::size_t length;
        double real;
    };
    // A column's bound array.
    struct Array {
        SQLSMALLINT ctype;
        SQLSMALLINT sqltype;
        SQLULEN size;
        SQLSMALLINT scale;
        SQLLEN width;
        std::size_t offset;  // in bound_
    };
    int columns_ = 0;
    std::size_t rows_ = 0;
    std::size_t maxRows_ = kDefaultRows;
    std::size_t maxBytes_ = kDefaultBytes;
    std::vector<Cell> cells_;          // rows_ × columns_
    std::vector<char> arena_;          // bytes of the values
    std::vector<std::size_t> widest_;  // per column, as text
    std::vector<char> bound_;          // the arrays handed to the driver
    std::vector<SQLLEN> indicators_;
    std::vector<Array> arrays_;
};

// A statement's parameter-array attributes for one execution of a chunk:
// set() sets them (rows bound column-wise, a status per row, the count
// processed); whatever happens after, they are put back when the scope
// ends (one row, no status array or count, no parameter bound: the next
// execute binds one row anew, and `binds` forgets what it had bound).
class ParamArrayScope {
public:
    ParamArrayScope(SQLHSTMT hstmt, ParamBindings& binds) noexcept : hstmt_(hstmt), binds_(binds) {}
    ~ParamArrayScope();
    ParamArrayScope(const ParamArrayScope&) = delete;
    ParamArrayScope& operator=(const ParamArrayScope&) = delete;

    // False when SQLSetStmtAttr fails; `rc` is what it returned.
    bool set(std::size_t rows, SQLUSMALLINT* status, SQLULEN* processed, SQLRETURN& rc) noexcept;

private:
    SQLHSTMT hstmt_;
    ParamBindings& binds_;
};

}  // namespace tavrel::db
