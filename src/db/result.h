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
#include "odbc/odbc.h"

namespace tavrel::db {

struct Column {
    std::string name;
    std::string typeName;  // filled when asked for (RowReader::typeNames)
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
    bool binary = false;  // read as bytes (SQL_C_BINARY), never decoded
    // How a typed session hands the value out: Integer and Double are read
    // as 8-byte numbers (ColumnShape::Number); IntegerText and NumberText
    // are read as text and become a number only when the whole text is one
    // (a driver that does not hold columns to their types). DoubleText is
    // a floating-point value read as the text of a driver that holds
    // columns to their types (DriverTraits::numbersAsText): also NaN,
    // Infinity and -Infinity become numbers, as the driver's own
    // conversion makes them.
    enum class Kind : unsigned char { Text, Integer, Double, IntegerText, NumberText, DoubleText };
    Kind kind = Kind::Text;
};

class RowReader {
public:
    // How rows are read: the driver's traits and the session's fetch mode.
    // `typed`: integer and floating-point columns are read as numbers.
    // `ahead`: blocks may be fetched ahead in a thread (psqlODBC's cursor,
    // where each fetch from the server waits for it to make the rows).
    void configure(const DriverTraits& traits, FetchMode mode, bool typed, bool ahead) noexcept {
        traits_ = traits;
        mode_ = mode;
        typed_ = typed;
        ahead_ = ahead;
    }
    // Every call that can fail says why in a ReadFailure, which the
    // statement turns into its session's failure (Statement::readFailed).
    //
    // Describes the current result set's columns; false when the driver
    // cannot, or memory runs out. `again`: the result is the
    // first of a prepared statement executed again, whose description and
    // column bindings are kept from the last execution while the driver
    // counts as many columns (the text is the same; a change of the table
    // under it shows in the count, or prepares the text again).
    bool describe(SQLHSTMT hstmt, ReadFailure& f, bool again = false) noexcept;
    // The current result set's columns (none when there is none).
    const std::vector<Column>& columns() const noexcept { return live_ ? columns_ : none_; }
    // No result set any more; its description and bindings stay for the
    // next execution (the handle lives).
    void forget() noexcept { live_ = false; }
    // The next row needs no call to the driver.
    bool inBlock() const noexcept { return rows_.inBlock(); }
    // The next result is described and planned anew (its statement's text
    // was prepared again), the columns of the last kept until then.
    void replan() noexcept { kept_ = false; }
    // The text was prepared anew: nothing kept is trusted any more.
    void reset() noexcept {
        rows_.release();
        columns_.clear();
        live_ = kept_ = false;
    }
    // The statement handle is gone, and its bindings with it.
    void abandon() noexcept {
        rows_.abandon();
        columns_.clear();
        live_ = kept_ = false;
    }
    // Fills the columns' type names (SQLColAttribute), once per description.
    bool typeNames(SQLHSTMT hstmt, ReadFailure& f) noexcept;

    // Fetches the next row: 1: a row; 0: no more rows; -1: failure. `info`
    // is set when the fetch or a read answered with information. Then
    // value() for each column in order.
    // `ahead`: the next blocks may be fetched in a thread from now on.
    int advance(SQLHSTMT hstmt, std::size_t limit, ReadFailure& f, bool& info,
                bool ahead = false) noexcept;
    // No fetch runs ahead any more: the statement handle is the caller's.
    void settle() noexcept { rows_.settle(); }
    bool value(std::size_t index, Value& v, ReadFailure& f, bool& info,
               ValueSink* sink = nullptr) noexcept {
        return rows_.value(index, v, f, info, sink);
    }

    // How the current result set is read (planned now if not yet).
    // `ahead`: blocks may be fetched ahead now (no time-out).
    bool strategy(SQLHSTMT hstmt, std::size_t limit, bool ahead, std::string& text,
                  ReadFailure& f) noexcept;

private:
    bool start(SQLHSTMT hstmt, std::size_t limit, ReadFailure& f) noexcept;

    std::vector<Column> columns_;
    const std::vector<Column> none_{};
    bool live_ = false;   // columns_ describe the current result set
    bool kept_ = false;   // ... and the first result of the prepared text
    bool named_ = false;  // the type names are filled
    std::vector<ColumnShape> shapes_;
    DriverTraits traits_;
    FetchMode mode_ = FetchMode::Auto;
    bool typed_ = false;
    bool ahead_ = false;
    RowSet rows_;
};

}  // namespace tavrel::db
