// The columns of a result set and the reading of its rows. Values are read
// one column at a time with SQLGetData; the reader keeps one buffer that
// only grows, so that a row allocates nothing but its Perl values. Its
// inside may change (bound columns, blocks of rows) behind next().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "db/error.h"
#include "frame/call.h"
#include "frame/odbc.h"

namespace tavrel::db {

struct Column {
    std::string name;
    std::string typeName;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
    bool binary = false;  // read as bytes (SQL_C_BINARY), never decoded
    // Room the first read of a value gets: what the column's size says it
    // needs, or the whole buffer (0) when that is large or unknown. Some
    // drivers fill the whole room they are given, whatever the value.
    std::size_t firstRead = 0;
};

enum class RowShape { Array, Hash };

class RowReader {
public:
    // Describes the current result set's columns; false (failure set) when
    // the driver cannot, or memory runs out.
    bool describe(SQLHSTMT hstmt, Diagnostics& failure) noexcept;
    const std::vector<Column>& columns() const noexcept { return columns_; }
    void forget() noexcept { columns_.clear(); }

    // Fetches the next row and appends it as one array or hash reference.
    // 1: a row; 0: no more rows; -1: failure (the caller reads the
    // statement's diagnostics when failure.count is 0, else it is set).
    // `info` is set when the fetch or a read answered with information.
    int next(SQLHSTMT hstmt, RowShape shape, bool decode, std::size_t limit, Results& out,
             Diagnostics& failure, bool& info) noexcept;

private:
    bool read(SQLHSTMT hstmt, int index, bool decode, std::size_t limit, Results& out,
              Diagnostics& failure, bool& info) noexcept;
    bool grow(std::size_t size) noexcept;

    std::vector<Column> columns_;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
};

}  // namespace tavrel::db
