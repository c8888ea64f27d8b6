// Describing columns and reading rows.
#include "db/result.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace tavrel::db {

namespace {

constexpr std::size_t kFirstBuffer = 8 * 1024;

bool isBinary(SQLSMALLINT type) noexcept {
    return type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
}

bool succeeded(SQLRETURN rc) noexcept { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

}  // namespace

bool RowReader::describe(SQLHSTMT hstmt, Diagnostics& failure) noexcept {
    columns_.clear();
    SQLSMALLINT count = 0;
    if (!succeeded(SQLNumResultCols(hstmt, &count))) {
        failure.clear();
        failure.call = "SQLNumResultCols";
        return false;
    }
    try {
        columns_.resize(static_cast<std::size_t>(std::max<SQLSMALLINT>(count, 0)));
        for (SQLSMALLINT i = 1; i <= count; ++i) {
            Column& c = columns_[static_cast<std::size_t>(i - 1)];
            char name[kTextSize] = "";
            SQLSMALLINT nameLength = 0;
            SQLRETURN rc = SQLDescribeCol(hstmt, static_cast<SQLUSMALLINT>(i),
                                          reinterpret_cast<SQLCHAR*>(name), sizeof name,
                                          &nameLength, &c.type, &c.size, &c.scale, &c.nullable);
            if (!succeeded(rc)) {
                failure.clear();
                failure.call = "SQLDescribeCol";
                return false;
            }
            c.name.assign(name, std::min<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0),
                                                      sizeof name - 1));
            char typeName[256] = "";
            SQLSMALLINT typeLength = 0;
            if (!succeeded(SQLColAttribute(hstmt, static_cast<SQLUSMALLINT>(i),
                                           SQL_DESC_TYPE_NAME, typeName, sizeof typeName,
                                           &typeLength, nullptr))) {
                failure.clear();
                failure.call = "SQLColAttribute";
                return false;
            }
            c.typeName.assign(typeName, std::min<std::size_t>(std::max<SQLSMALLINT>(typeLength, 0),
                                                              sizeof typeName - 1));
            c.binary = isBinary(c.type);
            // Up to four bytes a character, and the text of any number.
            if (c.size > 0 && c.size < kFirstBuffer / 8) c.firstRead = c.size * 4 + 48;
        }
    } catch (...) {
        columns_.clear();
        moduleError(failure, state::kMemory, "out of memory describing the result's columns",
                    "SQLDescribeCol");
        return false;
    }
    return true;
}

bool RowReader::grow(std::size_t size) noexcept {
    if (size <= size_) return true;
    std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
    if (!larger) return false;
    buffer_ = std::move(larger);
    size_ = size;
    return true;
}

int RowReader::next(SQLHSTMT hstmt, RowShape shape, bool decode, std::size_t limit, Results& out,
                    Diagnostics& failure, bool& info) noexcept {
    SQLRETURN rc = SQLFetch(hstmt);
    if (rc == SQL_NO_DATA) return 0;
    if (!succeeded(rc)) {
        failure.clear();
        failure.call = "SQLFetch";
        return -1;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) info = true;
    if (shape == RowShape::Array)
        out.openArray();
    else
        out.openHash();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (shape == RowShape::Hash) {
            const std::string& name = columns_[i].name;
            out.key(name.data(), name.size(), decode);
        }
        if (!read(hstmt, static_cast<int>(i), decode, limit, out, failure, info)) return -1;
    }
    out.close();
    return 1;
}

// One value whole: read on in pieces while the driver says there is more,
// the buffer growing to what the indicator says is left. Lengths come from
// the indicator; only SQL_NO_TOTAL has a text piece measured to its NUL.
bool RowReader::read(SQLHSTMT hstmt, int index, bool decode, std::size_t limit, Results& out,
                     Diagnostics& failure, bool& info) noexcept {
    const Column& c = columns_[static_cast<std::size_t>(index)];
    const SQLSMALLINT ctype = c.binary ? SQL_C_BINARY : SQL_C_CHAR;
    const std::size_t nul = c.binary ? 0 : 1;  // room a text piece's NUL takes
    if (size_ == 0 && !grow(kFirstBuffer)) {
        moduleError(failure, state::kMemory, "out of memory reading a value", "SQLGetData");
        return false;
    }
    auto tooLong = [&] {
        char message[200];
        std::snprintf(message, sizeof message,
                      "value of column %d (%.60s) is longer than max_value_bytes (%zu bytes)",
                      index + 1, c.name.c_str(), limit);
        moduleError(failure, state::kTruncated, message, "SQLGetData");
        return false;
    };
    std::size_t got = 0;
    for (;;) {
        std::size_t room = size_ - got;  // at least nul + 1
        if (got == 0 && c.firstRead > 0) room = std::min(room, c.firstRead);
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(hstmt, static_cast<SQLUSMALLINT>(index + 1), ctype,
                                  buffer_.get() + got, static_cast<SQLLEN>(room), &indicator);
        if (rc == SQL_NO_DATA) break;  // a value read to its end on the last call
        if (!succeeded(rc)) {
            failure.clear();
            failure.call = "SQLGetData";
            return false;
        }
        if (indicator == SQL_NULL_DATA) {
            out.none();
            return true;
        }
        bool more = false;
        std::size_t piece = 0;
        std::size_t left = 0;  // bytes still to come after this piece, when known
        if (indicator == SQL_NO_TOTAL) {
            more = rc == SQL_SUCCESS_WITH_INFO;
            piece = more ? room - nul
                         : (c.binary ? room : strnlen(buffer_.get() + got, room - nul));
            left = size_;
        } else if (indicator >= 0) {
            auto total = static_cast<std::size_t>(indicator);
            if (total > limit || got > limit - total) return tooLong();  // known before reading on
            more = total > room - nul;
            piece = more ? room - nul : total;
            left = more ? total - piece : 0;
        }
        got += piece;
        if (got > limit) return tooLong();
        if (!more) {
            if (rc == SQL_SUCCESS_WITH_INFO) info = true;
            break;
        }
        // The buffer keeps the bytes read so far and makes room for the rest.
        std::size_t need = got + left + nul;
        if (need > size_) {
            std::unique_ptr<char[]> larger(new (std::nothrow) char[need]);
            if (!larger) {
                moduleError(failure, state::kMemory, "out of memory reading a long value",
                            "SQLGetData");
                return false;
            }
            std::memcpy(larger.get(), buffer_.get(), got);
            buffer_ = std::move(larger);
            size_ = need;
        }
    }
    out.value(buffer_.get(), got, decode && !c.binary);
    return true;
}

}  // namespace tavrel::db
