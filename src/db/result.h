// The columns of a result set and the reading of its rows. Rows are read
// through a RowSet (src/odbc/rowset.h): bound columns, in blocks where the
// driver allows it, long values with SQLGetData; every value whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "db/error.h"
#include "odbc/rowset.h"
#include "flat/call.h"
#include "odbc/odbc.h"

namespace tavrel::db {

struct Column {
    std::string name;
    std::string typeName;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
    bool binary = false;  // read as bytes (SQL_C_BINARY), never decoded
};

enum class RowShape { Array, Hash };

class RowReader {
public:
    // How rows are read: the driver's traits and the session's fetch mode.
    void configure(const DriverTraits& traits, FetchMode mode) noexcept {
        traits_ = traits;
        mode_ = mode;
    }
    // Describes the current result set's columns; false (failure set) when
    // the driver cannot, or memory runs out.
    bool describe(SQLHSTMT hstmt, Diagnostics& failure) noexcept;
    const std::vector<Column>& columns() const noexcept { return columns_; }
    // No result set any more: the columns are unbound (the handle lives).
    void forget() noexcept {
        rows_.release();
        columns_.clear();
    }
    // The statement handle is gone, and its bindings with it.
    void abandon() noexcept {
        rows_.abandon();
        columns_.clear();
    }

    // Fetches the next row and appends it as one array or hash reference.
    // 1: a row; 0: no more rows; -1: failure (the caller reads the
    // statement's diagnostics when failure.count is 0, else it is set).
    // `info` is set when the fetch or a read answered with information.
    int next(SQLHSTMT hstmt, RowShape shape, bool decode, std::size_t limit, Results& out,
             Diagnostics& failure, bool& info) noexcept;

    // The same for a caller that takes the values itself: advance(), then
    // value() for each column in order.
    int advance(SQLHSTMT hstmt, std::size_t limit, Diagnostics& failure, bool& info) noexcept;
    bool value(std::size_t index, Value& v, Diagnostics& failure, bool& info,
               ValueSink* sink = nullptr) noexcept {
        ReadFailure f;
        if (rows_.value(index, v, f, info, sink)) return true;
        failed(f, limit_, failure);
        return false;
    }

    // How the current result set is read (planned now if not yet).
    bool strategy(SQLHSTMT hstmt, std::size_t limit, std::string& text,
                  Diagnostics& failure) noexcept;

private:
    bool start(SQLHSTMT hstmt, std::size_t limit, Diagnostics& failure) noexcept;
    void failed(const ReadFailure& f, std::size_t limit, Diagnostics& failure) noexcept;

    std::vector<Column> columns_;
    std::vector<ColumnShape> shapes_;
    DriverTraits traits_;
    FetchMode mode_ = FetchMode::Auto;
    RowSet rows_;
    std::size_t limit_ = 0;
};

}  // namespace tavrel::db
