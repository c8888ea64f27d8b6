// Planning, binding and reading the rows of a result set.
#include "odbc/rowset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace tavrel {

namespace {

constexpr std::size_t kFirstLongBuffer = 8 * 1024;
// Room of a value's first SQLGetData: some drivers (SQLite's) fill all the
// room they are given, so the first read of a value gets what the column's
// last value took and a little more, or what its size asks for (1 KB when
// long or unknown); a longer one is then read in one more call, its length
// known. psqlODBC converts the whole value again for each call: one call
// is what long values should take.
constexpr std::size_t kFirstRead = 1024;

// Bytes a bound buffer needs for any value of the column (text with its
// NUL), or 0 to leave it unbound: long types, unknown sizes and texts wider
// than kMaxBoundBytes. Numbers and dates are read as text too, so their
// widths are the longest text a driver writes for them, with room to spare.
SQLLEN boundWidth(const ColumnShape& c) noexcept {
    const SQLULEN size = c.size;
    switch (c.type) {
        case SQL_BIT: return 8;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: return 24;  // -9223372036854775808 and its NUL
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: return 40;  // -1.7976931348623157e+308 and more digits
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            // Sign, point and a leading zero beside the digits.
            return size > 0 && size <= 1000 ? static_cast<SQLLEN>(size) + 4 : 0;
        case SQL_TYPE_DATE:
        case SQL_DATE: return 16;
        case SQL_TYPE_TIME:
        case SQL_TIME: return 40;  // negative hours and fractions on some servers
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP: return 48;  // fractions and a zone on some servers
        case SQL_GUID: return 40;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
            // Sizes count characters: up to four bytes each in UTF-8.
            return size > 0 && size <= RowSet::kMaxBoundBytes / 4
                       ? static_cast<SQLLEN>(size) * 4 + 1
                       : 0;
        case SQL_BINARY:
        case SQL_VARBINARY:
            return size > 0 && size <= RowSet::kMaxBoundBytes ? static_cast<SQLLEN>(size) : 0;
        default: return 0;
    }
}

}  // namespace

bool parseFetchMode(const char* text, std::size_t length, FetchMode& mode) noexcept {
    static const struct {
        const char* name;
        FetchMode mode;
    } kNames[] = {{"auto", FetchMode::Auto},
                  {"blocks", FetchMode::Blocks},
                  {"rows", FetchMode::Rows},
                  {"getdata", FetchMode::GetData}};
    for (const auto& n : kNames) {
        if (std::strlen(n.name) == length && std::memcmp(n.name, text, length) == 0) {
            mode = n.mode;
            return true;
        }
    }
    return false;
}

const char* fetchModeName(FetchMode mode) noexcept {
    switch (mode) {
        case FetchMode::Blocks: return "blocks";
        case FetchMode::Rows: return "rows";
        case FetchMode::GetData: return "getdata";
        default: return "auto";
    }
}

void prepareStatement(SQLHSTMT hstmt, const DriverTraits& traits, FetchMode mode) noexcept {
    if (traits.scrollReread && traits.blocks && mode == FetchMode::Blocks)
        SQLSetStmtAttr(hstmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC),
                       0);
}

bool RowSet::plan(const ColumnShape* columns, std::size_t count, const DriverTraits& traits,
                  FetchMode mode, bool scrollable, bool ahead) noexcept {
    slots_.reset(new (std::nothrow) Slot[count > 0 ? count : 1]);
    if (!slots_) return false;
    count_ = count;
    const bool rereadBound = traits.getdataBound && traits.anyColumn;
    bool unbound = false;  // some column is read with SQLGetData
    bool mayCut = false;   // some bound value may arrive cut
    for (std::size_t i = 0; i < count; ++i) {
        Slot& s = slots_[i];
        const ColumnShape::Number number = columns[i].number;
        s.fixed = number != ColumnShape::Number::None;
        s.ctype = number == ColumnShape::Number::Integer  ? SQL_C_SBIGINT
                  : number == ColumnShape::Number::Double ? SQL_C_DOUBLE
                  : columns[i].binary                     ? SQL_C_BINARY
                                                          : SQL_C_CHAR;
        s.sized = s.fixed ? kNumberBytes : static_cast<std::size_t>(boundWidth(columns[i]));
        s.width = mode == FetchMode::GetData ? 0 : static_cast<SQLLEN>(s.sized);
        s.mayCut = !s.fixed && !traits.trustedSizes;
        unbound = unbound || s.width == 0;
        mayCut = mayCut || (s.width > 0 && s.mayCut);
    }

    // Blocks when every value can be read whole inside them: the driver
    // re-reads in place; or nothing is unbound, and what may arrive cut can
    // be fetched again alone (a rare event, unlike an unbound column, which
    // would need that for every row). Blocks read any other way bind every
    // column; a value arriving cut where it cannot be read again fails the
    // read instead of being handed out.
    reread_ = traits.blockReread                  ? Reread::SetPos
              : traits.scrollReread && scrollable ? Reread::Scroll
                                                  : Reread::None;
    bool blocks =
        traits.blocks &&
        (mode == FetchMode::Blocks ||
         (mode == FetchMode::Auto &&
          (reread_ == Reread::SetPos || (!unbound && (!mayCut || reread_ == Reread::Scroll)))));
    // A ring fetched ahead needs every column bound: a long one gets the
    // widest buffer, and a value longer arrives cut, in a block after
    // which the thread stops, where it is read again in place.
    const bool ring = ahead && reread_ == Reread::SetPos && ReadAhead::worthwhile();
    if (blocks && (reread_ != Reread::SetPos || ring)) {
        for (std::size_t i = 0; i < count; ++i)
            if (slots_[i].width == 0)
                slots_[i].width =
                    static_cast<SQLLEN>(kMaxBoundBytes) + (slots_[i].ctype == SQL_C_CHAR ? 1 : 0);
    }
    if (!blocks && mode != FetchMode::GetData) {
        // One row per fetch: a cut value is read again with SQLGetData, where
        // the driver can; SQLGetData after a bound column needs ANY_COLUMN.
        bool after = false;
        for (std::size_t i = 0; i < count; ++i) {
            Slot& s = slots_[i];
            if (s.width > 0 && s.mayCut && !rereadBound) s.width = 0;
            if (after && !traits.anyColumn) s.width = 0;
            after = after || s.width == 0;
        }
    }
    path_ = blocks ? FetchMode::Blocks : FetchMode::Rows;
    std::size_t bound = 0;
    std::size_t rowBytes = sizeof(SQLUSMALLINT);
    for (std::size_t i = 0; i < count; ++i) {
        if (slots_[i].width == 0) continue;
        ++bound;
        rowBytes += static_cast<std::size_t>(slots_[i].width) + sizeof(SQLLEN);
    }
    if (bound == 0 && path_ == FetchMode::Rows) path_ = FetchMode::GetData;
    rows_ = 1;
    if (path_ == FetchMode::Blocks)
        rows_ = std::max<std::size_t>(1, std::min(kMaxBlockRows, kBlockBudget / rowBytes));
    return true;
}

bool RowSet::setRows(SQLULEN rows, ReadFailure& f) noexcept {
    attributesSet_ = true;
    SQLRETURN rc = SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_BIND_TYPE,
                                  reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
    if (succeeded(rc))
        rc = SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0);
    if (rc == SQL_SUCCESS_WITH_INFO) {  // the driver chose another size
        SQLULEN actual = 0;
        if (succeeded(SQLGetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, &actual, 0, nullptr)) &&
            actual >= 1 && actual <= rows)
            rows_ = actual;
        else
            rc = SQL_ERROR;
    }
    if (succeeded(rc)) rc = SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_STATUS_PTR, status_.get(), 0);
    if (succeeded(rc)) rc = SQLSetStmtAttr(hstmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0);
    if (!succeeded(rc)) {
        f.set(ReadFailure::Kind::Odbc, "SQLSetStmtAttr", 0, rc);
        return false;
    }
    arraySize_ = rows_;
    return true;
}

bool RowSet::setArraySize(SQLULEN rows) noexcept {
    if (rows == arraySize_) return true;
    if (!succeeded(
            SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0)))
        return false;
    arraySize_ = rows;
    return true;
}

bool RowSet::bind(ReadFailure& f, bool ahead) noexcept {
    std::size_t bytes = 0;
    std::size_t indicators = 0;
    bool all = true;
    for (std::size_t i = 0; i < count_; ++i) {
        if (slots_[i].width == 0) {
            all = false;
            continue;
        }
        bytes += static_cast<std::size_t>(slots_[i].width) * rows_;
        indicators += rows_;
    }
    // The indicators after the values, 8-byte aligned; a block's length is
    // a multiple of 8, so every block of a ring is aligned as the first.
    values_ = (bytes + 7) & ~std::size_t{7};
    stride_ = values_ + indicators * sizeof(SQLLEN);
    // A ring only where no value of a block is ever read with a call to the
    // driver, which would find the thread's block where it expects this one.
    // It is made when a long result needs it.
    blocks_ = 1;
    if (ahead && all && path_ == FetchMode::Blocks && rows_ > 1 && stride_ > 0)
        blocks_ = static_cast<unsigned>(
            std::max<std::size_t>(2, std::min<std::size_t>(kMaxAheadBlocks, kAheadBudget / stride_)));
    block_.reset(new (std::nothrow) char[stride_ > 0 ? stride_ : 1]);
    status_.reset(new (std::nothrow) SQLUSMALLINT[rows_ * blocks_]);
    counts_.reset(blocks_ > 1 ? new (std::nothrow) SQLULEN[blocks_] : nullptr);
    if (!block_ || !status_ || (blocks_ > 1 && !counts_)) {
        f.set(ReadFailure::Kind::Memory, "SQLBindCol");
        return false;
    }
    if (!bindAt(block_.get())) {
        f.set(ReadFailure::Kind::Odbc, "SQLBindCol");
        return false;
    }
    return true;
}

// Binds every bound column's values and indicators into the block at
// `base`, the 8-byte numbers first, so that each of them is aligned.
bool RowSet::bindAt(char* base) noexcept {
    char* data = base;
    auto* ind = reinterpret_cast<SQLLEN*>(base + values_);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < count_; ++i) {
            Slot& s = slots_[i];
            if (s.width == 0 || s.fixed != (pass == 0)) continue;
            s.data = data;
            s.indicators = ind;
            data += static_cast<std::size_t>(s.width) * rows_;
            ind += rows_;
            if (!succeeded(SQLBindCol(hstmt_, static_cast<SQLUSMALLINT>(i + 1), s.ctype, s.data,
                                      s.width, s.indicators)))
                return false;
        }
    }
    return true;
}

bool RowSet::open(SQLHSTMT hstmt, const ColumnShape* columns, std::size_t count,
                  const DriverTraits& traits, FetchMode mode, std::size_t limit, bool ahead,
                  ReadFailure& f) noexcept {
    release();
    hstmt_ = hstmt;
    limit_ = limit;
    SQLULEN cursor = SQL_CURSOR_FORWARD_ONLY;
    const bool scrollable =
        traits.scrollReread &&
        succeeded(SQLGetStmtAttr(hstmt, SQL_ATTR_CURSOR_TYPE, &cursor, 0, nullptr)) &&
        cursor == SQL_CURSOR_STATIC;
    if (!plan(columns, count, traits, mode, scrollable, ahead)) {
        hstmt_ = SQL_NULL_HSTMT;
        f.set(ReadFailure::Kind::Memory, "SQLBindCol");
        return false;
    }
    bool ok = bind(f, ahead);
    if (ok && path_ == FetchMode::Blocks) {
        ok = setRows(rows_, f);
        if (!ok) {  // no blocks after all: one row per fetch, as planned for it
            release();
            hstmt_ = hstmt;
            f = ReadFailure{};
            if (!plan(columns, count, traits, FetchMode::Rows, false, false)) {
                hstmt_ = SQL_NULL_HSTMT;
                f.set(ReadFailure::Kind::Memory, "SQLBindCol");
                return false;
            }
            ok = bind(f, false);
        }
    }
    if (!ok) {
        release();
        return false;
    }
    fetched_ = 0;
    position_ = 0;
    positioned_ = true;
    blockStart_ = nextStart_ = 1;
    resume_ = false;
    total_ = 0;
    fetches_ = 0;
    ended_ = false;
    return true;
}

std::string RowSet::strategy(bool ahead) const noexcept {
    std::size_t bound = 0;
    for (std::size_t i = 0; i < count_; ++i)
        bound += slots_[i].width > 0 ? 1 : 0;
    char text[200];
    char thread[64] = "";
    if (ahead && blocks_ > 1 && ReadAhead::worthwhile())
        std::snprintf(thread, sizeof thread, ", up to %u fetched ahead in a thread", blocks_ - 1);
    if (path_ == FetchMode::Blocks)
        std::snprintf(text, sizeof text, "blocks of %lu rows%s, %zu of %zu columns bound%s",
                      static_cast<unsigned long>(rows_),
                      reread_ == Reread::SetPos   ? " (cut values re-read in place)"
                      : reread_ == Reread::Scroll ? " (cut rows fetched again)"
                                                  : "",
                      bound, count_, thread);
    else if (path_ == FetchMode::Rows)
        std::snprintf(text, sizeof text, "rows, %zu of %zu columns bound", bound, count_);
    else
        std::snprintf(text, sizeof text, "getdata");
    try {
        return text;
    } catch (...) {
        return {};
    }
}

void RowSet::rewind() noexcept {
    if (hstmt_ == SQL_NULL_HSTMT) return;
    stopAhead();
    if (!dropRing() || unbound_) {
        release();  // planned and bound again at the first read
        return;
    }
    if (path_ == FetchMode::Blocks) {
        // Results shorter than this are fetched in blocks of their length.
        constexpr SQLULEN kShort = 16;
        SQLULEN want = arraySize_;
        if (ended_)
            want = total_ < kShort ? total_ + 1 : rows_;
        else if (fetches_ > 1)
            want = rows_;
        want = std::max<SQLULEN>(1, std::min(want, rows_));
        // After a row fetched alone the size is set whatever it was.
        if (resume_) arraySize_ = 0;
        resume_ = false;
        if (!setArraySize(want)) {
            release();  // planned and bound again at the first read
            return;
        }
    }
    fetched_ = 0;
    position_ = 0;
    positioned_ = true;
    blockStart_ = nextStart_ = 1;
    total_ = 0;
    fetches_ = 0;
    ended_ = false;
}

void RowSet::release() noexcept {
    ahead_.finish();
    if (hstmt_ != SQL_NULL_HSTMT) {
        SQLFreeStmt(hstmt_, SQL_UNBIND);
        if (attributesSet_) {
            SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
            SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
            SQLSetStmtAttr(hstmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
        }
        if (ringBound_) SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr, 0);
    }
    attributesSet_ = false;
    ringBound_ = moved_ = false;
    hstmt_ = SQL_NULL_HSTMT;
    slots_.reset();
    block_.reset();
    ring_.reset();
    unbound_ = false;
    status_.reset();
    counts_.reset();
    blocks_ = 1;
    current_ = 0;
    base_ = 0;
    offset_ = 0;
    count_ = 0;
    fetched_ = 0;
    position_ = 0;
    rows_ = arraySize_ = 1;
    path_ = FetchMode::Auto;
}

int RowSet::next(ReadFailure& f, bool& info, bool ahead) noexcept {
    if (hstmt_ == SQL_NULL_HSTMT || unbound_) {
        f.set(ReadFailure::Kind::Odbc, "SQLFetch");
        return -1;
    }
    if (path_ == FetchMode::Blocks && position_ + 1 < fetched_) {
        ++position_;
        positioned_ = false;
        return 1;
    }
    // The next block of a ring fetched ahead, or the ring is left for
    // fetches in place.
    SQLRETURN rc = SQL_ERROR;
    bool fromRing = false;
    if (ahead_.started()) {
        unsigned block = 0;
        fromRing = ahead_.next(current_, block, rc);
        if (fromRing) {
            current_ = block;
            base_ = static_cast<std::size_t>(block) * stride_;
            fetched_ = counts_[block];
        }
    }
    if (!fromRing) {
        stopAhead();
        // A short block that came back full: the rest goes in blocks of the
        // planned length.
        const bool grow = path_ == FetchMode::Blocks && fetches_ > 0 && arraySize_ < rows_ &&
                          fetched_ == arraySize_;
        fetched_ = 0;
        if (resume_) {  // the cursor is on a row fetched alone: blocks again after this block
            resume_ = false;
            const SQLULEN size = grow ? rows_ : arraySize_;
            arraySize_ = 0;
            if (!setArraySize(size)) {
                f.set(ReadFailure::Kind::Odbc, "SQLSetStmtAttr");
                return -1;
            }
            rc = SQLFetchScroll(hstmt_, SQL_FETCH_ABSOLUTE, nextStart_);
        } else {
            if (grow && !setArraySize(rows_)) {
                f.set(ReadFailure::Kind::Odbc, "SQLSetStmtAttr");
                return -1;
            }
            rc = SQLFetch(hstmt_);
        }
    }
    ++fetches_;
    if (rc == SQL_NO_DATA) {
        ended_ = true;
        // The ring's memory goes with the result; its columns go back to
        // the first block, which a short result uses alone (where the driver
        // refuses that, the next execution plans and binds anew).
        if (ring_) {
            stopAhead();
            dropRing();
        }
        return 0;
    }
    if (!succeeded(rc)) {
        f.set(ReadFailure::Kind::Odbc, "SQLFetch", 0, rc);
        return -1;
    }
    position_ = 0;
    // A one-row fetch leaves SQLGetData on that row; after a block, SQLite's
    // driver reads the block's last row, so every block row is positioned.
    positioned_ = path_ != FetchMode::Blocks;
    SQLULEN rows = 1;
    if (path_ == FetchMode::Blocks) {
        if (fetched_ == 0) {
            ended_ = true;
            return 0;
        }
        total_ += fetched_;
        ended_ = fetched_ < arraySize_;
        rows = fetched_;
        blockStart_ = nextStart_;
        nextStart_ += static_cast<SQLLEN>(fetched_);
    } else {
        fetched_ = 1;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) {
        // Cut values are the engine's own business (read again whole, or a
        // failure where that is not possible); anything else is the caller's.
        const SQLUSMALLINT* status = status_.get() + static_cast<std::size_t>(current_) * rows_;
        bool explained = false;
        for (SQLULEN r = 0; r < rows; ++r) {
            if (path_ == FetchMode::Blocks && status[r] == SQL_ROW_ERROR) {
                f.set(ReadFailure::Kind::Odbc, "SQLFetch", 0, rc);
                return -1;
            }
            for (std::size_t i = 0; i < count_ && !explained; ++i) {
                const Slot& s = slots_[i];
                explained = s.width > 0 && cut(s, indicatorOf(s, r));
            }
        }
        if (!explained) info = true;
    }
    // A full block read in place: the next ones may come from a thread,
    // while the caller works through this one.
    if (ahead && !fromRing && blocks_ > 1 && rc == SQL_SUCCESS && fetched_ == rows_ &&
        arraySize_ == rows_ && !resume_)
        startAhead();
    return 1;
}

// The rest of value(): limits, cut values, unbound columns.
bool RowSet::readValue(std::size_t index, Value& v, ReadFailure& f, bool& info,
                       ValueSink* sink) noexcept {
    const Slot& s = slots_[index];
    if (s.width > 0) {
        SQLLEN indicator = indicatorOf(s, position_);
        if (indicator == SQL_NULL_DATA) {
            v = Value{nullptr, 0, true};
            return true;
        }
        if (!cut(s, indicator)) {
            auto length = static_cast<std::size_t>(std::max<SQLLEN>(indicator, 0));
            if (length > limit_ && !s.fixed) {  // a number is no long value
                f.set(ReadFailure::Kind::TooLong, "SQLFetch", static_cast<int>(index + 1));
                return false;
            }
            v = Value{s.data + base_ + position_ * static_cast<std::size_t>(s.width), length,
                      false};
            return true;
        }
        // A block of a ring is the driver's current one only when the thread
        // stopped right after fetching it (as it does after information).
        if (path_ == FetchMode::Blocks &&
            (reread_ == Reread::None || (ahead_.started() && ahead_.fetchedAfter(current_)))) {
            f.set(ReadFailure::Kind::CutInBlock, "SQLFetch", static_cast<int>(index + 1));
            return false;
        }
        ahead_.finish();  // the driver is asked again: no fetch may run beside it
    }
    if (!positioned_ && !reposition(f)) return false;
    return readWhole(index, v, f, info, sink);
}

bool RowSet::startAhead() noexcept {
    if (!ReadAhead::worthwhile()) return false;
    // The ring, the first time a result of this plan needs it: the block
    // just read moves to its first block, and the columns are bound there.
    if (!ring_) {
        ring_.reset(new (std::nothrow) char[stride_ * blocks_]);
        if (!ring_) return false;
        std::memcpy(ring_.get(), block_.get(), stride_);
        if (!bindAt(ring_.get())) {
            // Back to the first block, which holds the same rows; where the
            // driver refuses that too, nothing stays bound to the ring.
            dropRing();
            return false;
        }
    }
    if (!ringBound_) {
        offset_ = 0;
        ringBound_ = succeeded(SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset_, 0));
        if (!ringBound_) return false;
    }
    ReadAhead::Ring ring;
    ring.hstmt = hstmt_;
    ring.blocks = blocks_;
    ring.stride = stride_;
    ring.rows = rows_;
    ring.status = status_.get();
    ring.fetched = counts_.get();
    ring.offset = &offset_;
    if (!ahead_.start(ring, current_)) return false;
    moved_ = true;
    return true;
}

// The columns bound to the first block again and the ring freed; false
// when the driver refuses a binding (the result cannot be read further).
bool RowSet::dropRing() noexcept {
    if (!ring_) return true;
    const bool bound = bindAt(block_.get());
    if (!bound) {
        // Nothing may stay bound to the ring's memory, and the rows read on
        // would be stale: the result fails from here on.
        SQLFreeStmt(hstmt_, SQL_UNBIND);
        unbound_ = true;
    }
    ring_.reset();
    return bound;
}

// Joins the thread fetching ahead and puts the first block back where
// fetches in place go.
void RowSet::stopAhead() noexcept {
    ahead_.finish();
    if (moved_ && hstmt_ != SQL_NULL_HSTMT) {
        SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_STATUS_PTR, status_.get(), 0);
        SQLSetStmtAttr(hstmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0);
    }
    moved_ = false;
    offset_ = 0;
    current_ = 0;
    base_ = 0;
}

// Makes SQLGetData read the current row of the block: SQLSetPos, or the row
// fetched again alone, which writes only the first row of the bound buffers
// (handed out already, or this very row) and the fetch count, kept here.
bool RowSet::reposition(ReadFailure& f) noexcept {
    if (reread_ == Reread::SetPos) {
        if (!succeeded(SQLSetPos(hstmt_, static_cast<SQLSETPOSIROW>(position_ + 1), SQL_POSITION,
                                 SQL_LOCK_NO_CHANGE))) {
            f.set(ReadFailure::Kind::Odbc, "SQLSetPos");
            return false;
        }
    } else {
        const SQLULEN fetched = fetched_;
        resume_ = true;
        SQLRETURN rc =
            SQLSetStmtAttr(hstmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
        if (succeeded(rc))
            rc = SQLFetchScroll(hstmt_, SQL_FETCH_ABSOLUTE,
                                blockStart_ + static_cast<SQLLEN>(position_));
        fetched_ = fetched;
        if (!succeeded(rc)) {
            f.set(ReadFailure::Kind::Odbc, "SQLFetchScroll", 0, rc);
            return false;
        }
    }
    positioned_ = true;
    return true;
}

// An 8-byte number with SQLGetData, into the engine's buffer.
bool RowSet::readNumber(std::size_t index, Value& v, ReadFailure& f, bool& info) noexcept {
    Slot& s = slots_[index];
    const int column = static_cast<int>(index + 1);
    if (!grow(kFirstLongBuffer)) {
        f.set(ReadFailure::Kind::Memory, "SQLGetData", column);
        return false;
    }
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(hstmt_, static_cast<SQLUSMALLINT>(column), s.ctype, long_.get(),
                              static_cast<SQLLEN>(kNumberBytes), &indicator);
    if (!succeeded(rc)) {
        f.set(ReadFailure::Kind::Odbc, "SQLGetData", column, rc);
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) info = true;  // no pieces of ours: the driver's word
    if (indicator == SQL_NULL_DATA)
        v = Value{nullptr, 0, true, false};
    else
        v = Value{long_.get(), kNumberBytes, false, false};
    return true;
}

bool RowSet::grow(std::size_t size) noexcept {
    if (size <= longSize_) return true;
    std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
    if (!larger) return false;
    longSize_ = size;
    long_ = std::move(larger);
    return true;
}

namespace {

// Where a value read with SQLGetData grows: the engine's buffer, or the
// caller's sink when given, the bytes read so far moved there.
class LongRoom final : public ValueSink {
public:
    LongRoom(std::unique_ptr<char[]>& buffer, std::size_t& size, ValueSink* sink,
             bool sunk) noexcept
        : buffer_(buffer), size_(size), sink_(sink), sunk_(sunk) {}
    char* room(std::size_t size, std::size_t keep) noexcept override {
        if (sink_ != nullptr) {
            char* larger = sink_->room(size, sunk_ ? keep : 0);
            if (larger != nullptr && !sunk_) std::memcpy(larger, buffer_.get(), keep);
            sunk_ = true;
            return larger;
        }
        std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
        if (!larger) return nullptr;
        std::memcpy(larger.get(), buffer_.get(), keep);
        buffer_ = std::move(larger);
        size_ = size;
        return buffer_.get();
    }
    bool sunk() const noexcept { return sunk_; }

private:
    std::unique_ptr<char[]>& buffer_;
    std::size_t& size_;
    ValueSink* sink_;
    bool sunk_;
};

}  // namespace

// One value whole with SQLGetData. With a sink, a value whose first read is
// large (the column's last value was long) goes into the sink from the
// start, and one that needs more room than its first read moves there as
// it grows; short ones stay in the engine's buffer, not to give every
// scalar a large room.
bool RowSet::readWhole(std::size_t index, Value& v, ReadFailure& f, bool& info,
                       ValueSink* sink) noexcept {
    Slot& s = slots_[index];
    if (s.fixed) return readNumber(index, v, f, info);
    PieceRule rule;
    rule.ctype = s.ctype;
    rule.first = std::max(s.sized > 0 ? s.sized : kFirstRead, s.last + s.last / 8 + 64);
    rule.limit = limit_;
    const int column = static_cast<int>(index + 1);
    char* buffer = nullptr;
    std::size_t size = 0;
    const bool sunk = sink != nullptr && rule.first >= kSinkFrom;
    if (sunk) {
        buffer = sink->room(rule.first, 0);
        size = rule.first;
    } else {
        buffer = longSize_ > 0 || grow(kFirstLongBuffer) ? long_.get() : nullptr;
        size = longSize_;
    }
    if (buffer == nullptr) {
        f.set(ReadFailure::Kind::Memory, "SQLGetData", column);
        return false;
    }
    LongRoom room(long_, longSize_, sink, sunk);
    const PieceResult r =
        readPieces(hstmt_, static_cast<SQLUSMALLINT>(column), rule, buffer, size, room);
    switch (r.status) {
        case PieceResult::Status::Value: break;
        case PieceResult::Status::Null: v = Value{nullptr, 0, true, false}; return true;
        case PieceResult::Status::Failed:
            f.set(ReadFailure::Kind::Odbc, "SQLGetData", column, r.rc);
            return false;
        case PieceResult::Status::TooLong:
            f.set(ReadFailure::Kind::TooLong, "SQLGetData", column);
            return false;
        case PieceResult::Status::Memory:
            f.set(ReadFailure::Kind::Memory, "SQLGetData", column);
            return false;
    }
    if (r.info) info = true;
    s.last = r.length;
    v = Value{r.data, r.length, false, room.sunk()};
    return true;
}

}  // namespace tavrel
