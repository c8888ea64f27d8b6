// Describing columns and reading rows.
#include "db/result.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace tavrel::db {

namespace {

bool isBinary(SQLSMALLINT type) noexcept {
    return type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
}

}  // namespace

bool RowReader::describe(SQLHSTMT hstmt, Diagnostics& failure, bool again) noexcept {
    SQLSMALLINT count = 0;
    if (!succeeded(SQLNumResultCols(hstmt, &count))) {
        failure.clear();
        failure.call = "SQLNumResultCols";
        return false;
    }
    const auto columns = static_cast<std::size_t>(std::max<SQLSMALLINT>(count, 0));
    if (again && kept_ && columns == columns_.size()) {
        live_ = true;
        rows_.rewind();
        return true;
    }
    rows_.release();
    columns_.clear();
    shapes_.clear();
    live_ = true;
    kept_ = again;
    named_ = false;
    try {
        columns_.resize(columns);
        for (SQLSMALLINT i = 1; i <= count; ++i) {
            Column& c = columns_[static_cast<std::size_t>(i - 1)];
            char name[kTextSize] = "";
            SQLSMALLINT nameLength = 0;
            SQLRETURN rc = SQLDescribeCol(hstmt, static_cast<SQLUSMALLINT>(i),
                                          reinterpret_cast<SQLCHAR*>(name), sizeof name,
                                          &nameLength, &c.type, &c.size, &c.scale, &c.nullable);
            if (!succeeded(rc)) {
                columns_.clear();
                kept_ = false;
                failure.clear();
                failure.call = "SQLDescribeCol";
                return false;
            }
            c.name.assign(
                name, std::min<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0), sizeof name - 1));
            c.binary = isBinary(c.type);
        }
        shapes_.resize(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i)
            shapes_[i] = ColumnShape{columns_[i].type, columns_[i].size, columns_[i].scale,
                                     columns_[i].binary};
    } catch (...) {
        columns_.clear();
        shapes_.clear();
        kept_ = false;
        moduleError(failure, state::kMemory, "out of memory describing the result's columns",
                    "SQLDescribeCol");
        return false;
    }
    return true;
}

bool RowReader::typeNames(SQLHSTMT hstmt, Diagnostics& failure) noexcept {
    if (named_ || !live_) return true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        char typeName[256] = "";
        SQLSMALLINT typeLength = 0;
        if (!succeeded(SQLColAttribute(hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME,
                                       typeName, sizeof typeName, &typeLength, nullptr))) {
            failure.clear();
            failure.call = "SQLColAttribute";
            return false;
        }
        try {
            columns_[i].typeName.assign(
                typeName,
                std::min<std::size_t>(std::max<SQLSMALLINT>(typeLength, 0), sizeof typeName - 1));
        } catch (...) {
            moduleError(failure, state::kMemory, "out of memory reading the columns' type names",
                        "SQLColAttribute");
            return false;
        }
    }
    named_ = true;
    return true;
}

// The rows are planned and bound at the first read of a result set.
bool RowReader::start(SQLHSTMT hstmt, std::size_t limit, Diagnostics& failure) noexcept {
    if (rows_.isOpen()) return true;
    ReadFailure f;
    limit_ = limit;
    if (rows_.open(hstmt, shapes_.data(), shapes_.size(), traits_, mode_, limit, f)) return true;
    failed(f, limit, failure);
    return false;
}

void RowReader::failed(const ReadFailure& f, std::size_t limit, Diagnostics& failure) noexcept {
    const std::size_t index = f.column > 0 ? static_cast<std::size_t>(f.column - 1) : 0;
    const char* name = index < columns_.size() ? columns_[index].name.c_str() : "";
    char message[300];
    switch (f.kind) {
        case ReadFailure::Kind::Memory:
            moduleError(failure, state::kMemory, "out of memory reading a value", f.call);
            return;
        case ReadFailure::Kind::TooLong:
            std::snprintf(message, sizeof message,
                          "value of column %d (%.60s) is longer than max_value_bytes (%zu bytes)",
                          f.column, name, limit);
            moduleError(failure, state::kTruncated, message, "SQLGetData");
            return;
        case ReadFailure::Kind::CutInBlock:
            std::snprintf(message, sizeof message,
                          "value of column %d (%.60s) arrived cut in a block of rows, where this "
                          "driver cannot read it again (fetch => 'rows' reads it whole)",
                          f.column, name);
            moduleError(failure, state::kGeneral, message, "SQLFetch");
            return;
        default:  // the driver's: the caller reads the statement's diagnostics
            failure.clear();
            failure.call = f.call;
            failure.rc = f.rc;
            return;
    }
}

int RowReader::advance(SQLHSTMT hstmt, std::size_t limit, Diagnostics& failure,
                       bool& info) noexcept {
    if (!start(hstmt, limit, failure)) return -1;
    ReadFailure f;
    int got = rows_.next(f, info);
    if (got < 0) failed(f, limit_, failure);
    return got;
}

bool RowReader::strategy(SQLHSTMT hstmt, std::size_t limit, std::string& text,
                         Diagnostics& failure) noexcept {
    if (!live_ || columns_.empty()) {
        text.clear();
        return true;
    }
    if (!start(hstmt, limit, failure)) return false;
    try {
        text = rows_.strategy();
    } catch (...) {
        text.clear();
    }
    return true;
}

}  // namespace tavrel::db
