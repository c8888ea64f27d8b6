// Reading a result set through bound columns, in blocks of rows where the
// driver allows it. Each result set is planned once: every column gets a
// buffer sized from its described type and size, or stays unbound (long or
// of unknown size) and is read with SQLGetData. A bound value that arrives
// cut is read again whole, never handed out cut; where the driver cannot
// re-read a value inside a block, blocks are used only when no value can
// arrive cut. Plain C++ over sql.h: the caller turns values into whatever
// it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "odbc/driver.h"
#include "odbc/getdata.h"
#include "odbc/odbc.h"
#include "odbc/readahead.h"

namespace tavrel {

// How rows are fetched. Auto picks per driver and per column; the others
// force one path (a tuning and diagnostic knob).
enum class FetchMode { Auto, Blocks, Rows, GetData };

// "auto", "blocks", "rows" or "getdata"; false for anything else.
bool parseFetchMode(const char* text, std::size_t length, FetchMode& mode) noexcept;
const char* fetchModeName(FetchMode mode) noexcept;

// Sets what a new statement handle needs before it runs for the engine to
// read its results in blocks when `mode` asks for them (a static cursor
// where cut values are fetched again alone). Nothing else changes.
void prepareStatement(SQLHSTMT hstmt, const DriverTraits& traits, FetchMode mode) noexcept;

// One column as described (SQLDescribeCol), with how it is read.
struct ColumnShape {
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    bool binary = false;  // read as SQL_C_BINARY, else SQL_C_CHAR
    // Read as an 8-byte number instead (SQL_C_SBIGINT, SQL_C_DOUBLE): a
    // slot that never arrives cut, the value's bytes an int64_t or double.
    enum class Number : unsigned char { None, Integer, Double };
    Number number = Number::None;
};

struct ReadFailure {
    enum class Kind { None, Odbc, Memory, TooLong, CutInBlock };
    Kind kind = Kind::None;
    const char* call = "";                 // the ODBC function that failed (Odbc), or read
    int column = 0;                        // 1-based, for TooLong and CutInBlock
    SQLRETURN rc = SQL_ERROR;              // what the failed call answered (Odbc)
    const char* what = "reading a value";  // what memory ran out for (Memory)
    void set(Kind k, const char* c, int col = 0, SQLRETURN code = SQL_ERROR) noexcept {
        kind = k;
        call = c;
        column = col;
        rc = code;
    }
    void memory(const char* c, const char* doing) noexcept {
        set(Kind::Memory, c);
        what = doing;
    }
};

// A value of the current row: bytes (data may be null when length is 0),
// or NULL.
struct Value {
    const char* data = nullptr;
    std::size_t length = 0;
    bool null = false;
    bool sunk = false;  // the bytes were read into the caller's ValueSink
};

class RowSet {
public:
    // Bytes the block buffers of one result may take, whatever the width.
    static constexpr std::size_t kBlockBudget = 4u << 20;
    static constexpr std::size_t kMaxBlockRows = 256;
    // Bytes and blocks of a ring fetched ahead: room for more rows than
    // psqlODBC's cursor fetches from the server at once (4,096 here), so
    // that the script reads on while the server makes the next of them.
    static constexpr std::size_t kAheadBudget = 4u << 20;
    static constexpr unsigned kMaxAheadBlocks = 24;
    // Widest text or binary column bound; wider ones are read with
    // SQLGetData.
    static constexpr SQLULEN kMaxBoundBytes = 4096;
    // A number read as SQL_C_SBIGINT or SQL_C_DOUBLE.
    static constexpr std::size_t kNumberBytes = 8;
    // A value read with SQLGetData goes into the caller's sink from its
    // first read when that read asks for this much room.
    static constexpr std::size_t kSinkFrom = 4096;

    RowSet() noexcept = default;
    ~RowSet() = default;  // frees memory only: release() while the handle lives
    RowSet(const RowSet&) = delete;
    RowSet& operator=(const RowSet&) = delete;

    // Plans the current result set of `hstmt` and binds its columns.
    // `limit`: the longest value handed out, in bytes. `ahead`: blocks may
    // be fetched ahead in a thread (next() says when), where the result is
    // read in blocks with every column bound. False with `f` set.
    bool open(SQLHSTMT hstmt, const ColumnShape* columns, std::size_t count,
              const DriverTraits& traits, FetchMode mode, std::size_t limit, bool ahead,
              ReadFailure& f) noexcept;
    bool isOpen() const noexcept { return hstmt_ != SQL_NULL_HSTMT; }
    // The next row is in the block already fetched: next() asks the driver
    // for nothing.
    bool inBlock() const noexcept {
        return hstmt_ != SQL_NULL_HSTMT && path_ == FetchMode::Blocks && position_ + 1 < fetched_;
    }

    // Moves to the next row: 1, 0 at the end, -1 on failure. `info` is set
    // when the driver answered with information other than about the
    // engine's own cut buffers. `ahead`: the blocks after this one may be
    // fetched in a thread of their own, from a full block on, where open()
    // allowed it.
    int next(ReadFailure& f, bool& info, bool ahead = false) noexcept;
    // Waits for a fetch running ahead and stops the thread: the statement
    // is the caller's again. The blocks it fetched are still read first.
    void settle() noexcept { ahead_.settle(); }

    // The value of column `index` (0-based) of the current row, valid until
    // the next call on this object. Each value is read once per row, in
    // ascending column order (unbound ones come from SQLGetData).
    // A value read with SQLGetData may go into `sink`, when given (Value::sunk).
    bool value(std::size_t index, Value& v, ReadFailure& f, bool& info,
               ValueSink* sink = nullptr) noexcept {
        // Here, for the common case: a bound value, whole, within the limit.
        const Slot& s = slots_[index];
        if (s.width > 0) {
            const SQLLEN indicator = indicatorOf(s, position_);
            if (indicator == SQL_NULL_DATA) {
                v = Value{nullptr, 0, true};
                return true;
            }
            if (indicator >= 0 && !cut(s, indicator) &&
                static_cast<std::size_t>(indicator) <= limit_) {
                v = Value{s.data + base_ + position_ * static_cast<std::size_t>(s.width),
                          static_cast<std::size_t>(indicator), false};
                return true;
            }
        }
        return readValue(index, v, f, info, sink);
    }

    // The statement's next result has the columns planned for: the same
    // buffers and bindings read it, from its first row. Its blocks are as
    // long as the last result needed: one row longer than a short result
    // that ended in its first block (a query of one row by its key then
    // asks the driver for 2 rows, not 256), the planned length otherwise;
    // a block that comes back full is followed by blocks of that length.
    void rewind() noexcept;
    // Unbinds the columns and puts the statement's row attributes back;
    // call while the statement handle is still allocated.
    void release() noexcept;
    // Forgets a statement handle already freed (its bindings went with it;
    // settle() came before).
    void abandon() noexcept {
        hstmt_ = SQL_NULL_HSTMT;
        release();
    }

    // How the result set is read, e.g. "blocks of 256 rows, 5 of 5 columns
    // bound", and how many blocks may be fetched ahead (empty when memory
    // runs out).
    // `ahead`: as next() would be told.
    std::string strategy(bool ahead) const noexcept;

private:
    enum class Reread { None, SetPos, Scroll };  // how a value inside a block is read again
    struct Slot {
        SQLSMALLINT ctype = SQL_C_CHAR;
        SQLLEN width = 0;  // bytes per row in the buffer; 0: unbound
        bool mayCut = true;
        bool fixed = false;            // an 8-byte number: never cut
        char* data = nullptr;          // rows * width bytes, in the first block bound
        SQLLEN* indicators = nullptr;  // rows indicators, in the first block bound
        std::size_t last = 0;          // bytes of its last value read with SQLGetData
        std::size_t sized = 0;         // room its described size asks for (0: long or unknown)
    };

    bool plan(const ColumnShape* columns, std::size_t count, const DriverTraits& traits,
              FetchMode mode, bool scrollable, bool ahead) noexcept;
    bool bind(ReadFailure& f, bool ahead) noexcept;
    bool bindAt(char* base) noexcept;
    bool dropRing() noexcept;
    bool setRows(SQLULEN rows, ReadFailure& f) noexcept;
    bool setArraySize(SQLULEN rows) noexcept;
    bool readValue(std::size_t index, Value& v, ReadFailure& f, bool& info,
                   ValueSink* sink) noexcept;
    bool readWhole(std::size_t index, Value& v, ReadFailure& f, bool& info,
                   ValueSink* sink) noexcept;
    bool readNumber(std::size_t index, Value& v, ReadFailure& f, bool& info) noexcept;
    bool grow(std::size_t size) noexcept;
    bool reposition(ReadFailure& f) noexcept;
    // Column s's indicator for a row of the block being read.
    SQLLEN indicatorOf(const Slot& s, SQLULEN row) const noexcept {
        SQLLEN indicator;
        std::memcpy(&indicator, reinterpret_cast<const char*>(s.indicators + row) + base_,
                    sizeof indicator);
        return indicator;
    }
    bool startAhead() noexcept;
    void stopAhead() noexcept;
    bool cut(const Slot& s, SQLLEN indicator) const noexcept {
        return !s.fixed &&
               (indicator == SQL_NO_TOTAL ||
                (indicator >= 0 && indicator > s.width - (s.ctype == SQL_C_CHAR ? 1 : 0)));
    }

    SQLHSTMT hstmt_ = SQL_NULL_HSTMT;
    std::size_t count_ = 0;
    std::unique_ptr<Slot[]> slots_;
    // Every bound column's values, then their indicators: one block, and
    // where a long result is fetched ahead, a ring of blocks each laid out
    // as it, which the columns are bound to while it lives.
    std::unique_ptr<char[]> block_;
    std::unique_ptr<char[]> ring_;
    std::unique_ptr<SQLUSMALLINT[]> status_;  // rows per block of the ring
    std::unique_ptr<SQLULEN[]> counts_;       // rows each block of the ring got
    unsigned blocks_ = 1;                     // of a ring
    std::size_t values_ = 0;                  // bytes of a block's values
    std::size_t stride_ = 0;                  // bytes from one block to the next
    unsigned current_ = 0;                    // the block being read
    std::size_t base_ = 0;                    // its offset from the first block bound
    SQLULEN offset_ = 0;                      // what SQL_ATTR_ROW_BIND_OFFSET_PTR points to
    bool ringBound_ = false;                  // the handle has that pointer
    bool unbound_ = false;  // a binding back from the ring failed: no more rows
    bool moved_ = false;  // the thread moved the status and count pointers
    ReadAhead ahead_;
    SQLULEN fetched_ = 0;
    SQLULEN rows_ = 1;            // rows per fetch, as planned
    SQLULEN arraySize_ = 1;       // rows the next fetch asks for (at most rows_)
    SQLULEN total_ = 0;           // rows fetched of the result
    unsigned fetches_ = 0;        // fetches of the result
    bool ended_ = false;          // the result's end was seen
    SQLULEN position_ = 0;        // current row in the block
    bool attributesSet_ = false;  // row array attributes changed on the handle
    bool positioned_ = true;      // SQLGetData reads the current row
    Reread reread_ = Reread::None;
    SQLLEN blockStart_ = 1;  // the block's first row in the result, from 1
    SQLLEN nextStart_ = 1;   // the next block's
    bool resume_ = false;    // a row was fetched again alone since the block
    std::size_t limit_ = SIZE_MAX;
    FetchMode path_ = FetchMode::Auto;
    std::unique_ptr<char[]> long_;  // values read with SQLGetData
    std::size_t longSize_ = 0;
};

}  // namespace tavrel
