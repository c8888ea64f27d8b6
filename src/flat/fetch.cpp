// Fetching rows as text, and the per-connection limit on one value.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "flat/connection.h"
#include "flat/operations.h"

namespace tavrel {

namespace {

constexpr std::size_t kDefaultBufferBytes = 20;
// The display size only sizes the first read of a value; a value that does
// not fit is read on into a larger buffer. Past this size a driver's
// display size (4 GB for some long types) is not trusted for the first read.
constexpr std::size_t kLargestFirstRead = 64 * 1024;

// Buffers up to this size live on the stack: the default limit and the
// display sizes of ordinary columns fit, so most rows allocate nothing (a
// large heap block per row would also make malloc sweep its small free
// lists on every call).
constexpr std::size_t kInlineBytes = 16 * 1024;

// The column buffer of one fetch: it only grows, and always holds one byte
// more than its usable size for the terminating NUL.
class ColumnBuffer {
public:
    bool allocate(std::size_t bytes) noexcept {
        if (bytes <= kInlineBytes) {
            data_ = inline_;
            usable_ = bytes - 1;
            return true;
        }
        heap_.reset(new (std::nothrow) char[bytes]);
        data_ = heap_.get();
        usable_ = data_ ? bytes - 1 : 0;
        return data_ != nullptr;
    }
    // Grows to the given usable size, keeping the first `keep` bytes.
    bool grow(std::size_t usable, std::size_t keep) noexcept {
        if (data_ == inline_ && usable < kInlineBytes) {
            usable_ = usable;
            return true;
        }
        std::unique_ptr<char[]> larger(new (std::nothrow) char[usable + 1]);
        if (!larger) return false;
        if (keep > 0) std::memcpy(larger.get(), data_, keep);
        heap_ = std::move(larger);
        data_ = heap_.get();
        usable_ = usable;
        return true;
    }
    char* data() const noexcept { return data_; }
    std::size_t usable() const noexcept { return usable_; }

private:
    char inline_[kInlineBytes];
    std::unique_ptr<char[]> heap_;
    char* data_ = nullptr;
    std::size_t usable_ = 0;
};

// How many bytes the first read of each value gets: the largest display
// size over the result's columns, asked once per result set, raised to the
// longest value read since. Kept on the record until the statement is
// renewed, so that later rows read long values in one call.
std::size_t firstReadSize(ODBCConnection& rec) {
    if (rec.fetchSizeHint < 0) {
        SQLLEN largest = 0;
        for (int column = 1; column <= rec.numCols; ++column) {
            SQLLEN size = 0;
            SQLSMALLINT unusedLength = 0;
            if (SQLColAttributes(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column),
                                 SQL_COLUMN_DISPLAY_SIZE, nullptr, 0, &unusedLength,
                                 &size) == SQL_SUCCESS)
                largest = std::max(largest, size);
        }
        rec.fetchSizeHint = std::min<SQLLEN>(largest, static_cast<SQLLEN>(kLargestFirstRead));
    }
    return static_cast<std::size_t>(rec.fetchSizeHint);
}

bool columnAllocationFailed(ODBCConnection& rec, std::size_t bytes, int column, Results& out) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, "Could not allocate enough memory (%d bytes) for column %d.\n",
                  static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)), column);
    setInternalError(text, &rec);
    out.discard();
    appendError(rec, out);
    return false;
}

// How many bytes a read of a value put into a buffer with room for `room`
// and a NUL, and whether more of the value is left. The length comes from
// the indicator; only a driver that cannot tell (SQL_NO_TOTAL) has the
// bytes measured up to a NUL.
struct Piece {
    std::size_t written;
    bool more;
};

Piece measurePiece(SQLRETURN rc, SQLLEN indicator, const char* at, std::size_t room) {
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return {0, false};
    if (indicator == SQL_NULL_DATA) return {0, false};
    if (indicator == SQL_NO_TOTAL) {
        if (rc == SQL_SUCCESS_WITH_INFO) return {room, true};
        return {strnlen(at, room), false};
    }
    if (indicator < 0) return {0, false};
    auto total = static_cast<std::size_t>(indicator);
    if (total > room) return {room, true};
    return {total, false};
}

// Reads one value whole as text, up to `limit` bytes (a longer value is cut
// silently), and appends it. A NULL reads as "", and so does a value whose
// read fails before the driver wrote anything.
bool appendValue(ODBCConnection& rec, int column, std::size_t limit, ColumnBuffer& buffer,
                 Results& out, std::size_t& length) {
    std::size_t got = 0;
    for (;;) {
        std::size_t room = std::min(buffer.usable(), limit) - got;
        char* at = buffer.data() + got;
        *at = '\0';
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column), SQL_C_CHAR,
                                  at, static_cast<SQLLEN>(room + 1), &indicator);
        Piece piece = measurePiece(rc, indicator, at, room);
        got += piece.written;
        if (!piece.more || got >= limit) break;

        // The value did not fit. The indicator gives what was left before
        // this read, unless the driver cannot tell.
        std::size_t need = buffer.usable() * 2 + 256;
        if (indicator != SQL_NO_TOTAL)
            need = got + static_cast<std::size_t>(indicator) - piece.written;
        need = std::min(need, limit);
        if (!buffer.grow(need, got)) return columnAllocationFailed(rec, need + 1, column, out);
    }
    out.text(buffer.data(), got);
    length = got;
    return true;
}

}  // namespace

void ODBCFetch(const Args& args, Results& out) {
    ConnectionUse use = lookupUserConnection(args.integer(0));
    ODBCConnection& rec = use.record();
    if (!use.isUser()) return appendError(rec, out);

    SQLRETURN rc = SQLFetch(rec.hstmt.get());
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        captureODBCError(rec, "SQLFetch", rc);
        if (rc == SQL_NO_DATA_FOUND) {
            rec.errorAutoClear = 1;
            copyText(rec.errorText, "No data records remain.");
        }
    }
    if (rec.errorNumber != 0) return appendError(rec, out);

    // One buffer for the whole row, at least the default size, large enough
    // for what the result's values are known to need.
    std::size_t limit = static_cast<std::size_t>(std::max(rec.maxBufSize, 0));
    std::size_t first = rec.numCols > 0 ? std::min(firstReadSize(rec), limit) : 0;
    ColumnBuffer buffer;
    // Up to the inline size the buffer lives on the stack and cannot fail.
    if (!buffer.allocate(std::max(kDefaultBufferBytes, first + 1))) {
        columnAllocationFailed(rec, first + 1, 1, out);
        return;
    }

    out.reserve(static_cast<std::size_t>(rec.numCols) + 1);
    out.number(0);
    for (int column = 1; column <= rec.numCols; ++column) {
        std::size_t length = 0;
        if (!appendValue(rec, column, limit, buffer, out, length)) return;
        if (static_cast<SQLLEN>(length) > rec.fetchSizeHint)
            rec.fetchSizeHint = static_cast<SQLLEN>(length);
    }
}

void ODBCGetMaxBufSize(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    if (!use.isUser()) return appendError(use.record(), out);
    out.number(0);
    out.number(use.record().maxBufSize);
}

void ODBCSetMaxBufSize(const Args& args, Results& out) {
    ConnectionUse use = lookupConnection(args.integer(0));
    if (!use.isUser()) return appendError(use.record(), out);
    ODBCConnection& rec = use.record();
    // The frame holds the limit between 0 and the largest 32-bit value.
    rec.maxBufSize =
        static_cast<std::int32_t>(std::clamp<long long>(args.integer(1), 0, INT32_MAX));
    out.number(0);
    out.number(rec.maxBufSize);
}

}  // namespace tavrel
