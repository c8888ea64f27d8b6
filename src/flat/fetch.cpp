// Fetching rows as text, and the per-connection limit on one value.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "flat/connection.h"
#include "flat/operations.h"
#include "odbc/getdata.h"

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
class ColumnBuffer final : public ValueSink {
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
    // Grows to `size` bytes, the NUL's included, keeping the first `keep`.
    char* room(std::size_t size, std::size_t keep) noexcept override {
        const std::size_t usable = size - 1;
        if (data_ == inline_ && usable < kInlineBytes) {
            usable_ = usable;
            return data_;
        }
        std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
        if (!larger) {
            refused_ = size;
            return nullptr;
        }
        if (keep > 0) std::memcpy(larger.get(), data_, keep);
        heap_ = std::move(larger);
        data_ = heap_.get();
        usable_ = usable;
        return data_;
    }
    char* data() const noexcept { return data_; }
    std::size_t usable() const noexcept { return usable_; }
    std::size_t refused() const noexcept { return refused_; }  // bytes room() could not get

private:
    char inline_[kInlineBytes];
    std::unique_ptr<char[]> heap_;
    char* data_ = nullptr;
    std::size_t usable_ = 0;
    std::size_t refused_ = 0;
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

// Reads one value whole as text, up to `limit` bytes (a longer value is cut
// silently), and appends it. A NULL reads as "", and so does a value whose
// read fails before the driver wrote anything.
bool appendValue(ODBCConnection& rec, int column, std::size_t limit, ColumnBuffer& buffer,
                 Results& out, std::size_t& length) {
    PieceRule rule;
    rule.limit = limit;
    rule.cut = true;
    const PieceResult r = readPieces(rec.hstmt.get(), static_cast<SQLUSMALLINT>(column), rule,
                                     buffer.data(), buffer.usable() + 1, buffer);
    if (r.status == PieceResult::Status::Memory)
        return columnAllocationFailed(rec, buffer.refused(), column, out);
    out.text(r.data, r.length);
    length = r.length;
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
