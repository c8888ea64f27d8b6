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

// How a typed session reads a column: integers as SQL_C_SBIGINT (an
// unsigned BIGINT as text, which keeps values above 2^63 exact), floating
// point as SQL_C_DOUBLE; where the driver does not hold columns to their
// types, both as text that becomes a number only when it is one whole;
// where its text is cheaper than its conversion (DriverTraits::
// numbersAsText), both as that text. BIT stays a bound number there: its
// text is the driver's own. DECIMAL and NUMERIC stay text (exact), dates
// and times ISO texts.
Column::Kind kindOf(SQLHSTMT hstmt, SQLUSMALLINT number, SQLSMALLINT type,
                    const DriverTraits& traits) noexcept {
    using K = Column::Kind;
    const bool enforced = traits.enforcedTypes;
    const bool bound = enforced && !traits.numbersAsText;
    switch (type) {
        case SQL_BIT: return enforced ? K::Integer : K::IntegerText;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER: return bound ? K::Integer : K::IntegerText;
        case SQL_BIGINT: {
            if (!bound) return K::IntegerText;  // text is exact either way
            SQLLEN isUnsigned = SQL_FALSE;
            if (!succeeded(SQLColAttribute(hstmt, number, SQL_DESC_UNSIGNED, nullptr, 0, nullptr,
                                           &isUnsigned)))
                isUnsigned = SQL_TRUE;  // unknown: text is exact either way
            return isUnsigned == SQL_FALSE ? K::Integer : K::IntegerText;
        }
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: return bound ? K::Double : enforced ? K::DoubleText : K::NumberText;
        default: return K::Text;
    }
}

ColumnShape::Number numberOf(Column::Kind kind) noexcept {
    return kind == Column::Kind::Integer  ? ColumnShape::Number::Integer
           : kind == Column::Kind::Double ? ColumnShape::Number::Double
                                          : ColumnShape::Number::None;
}

}  // namespace

bool RowReader::describe(SQLHSTMT hstmt, ReadFailure& f, bool again) noexcept {
    SQLSMALLINT count = 0;
    if (SQLRETURN rc = SQLNumResultCols(hstmt, &count); !succeeded(rc)) {
        f.set(ReadFailure::Kind::Odbc, "SQLNumResultCols", 0, rc);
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
                f.set(ReadFailure::Kind::Odbc, "SQLDescribeCol", 0, rc);
                return false;
            }
            c.name.assign(
                name, std::min<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0), sizeof name - 1));
            c.binary = isBinary(c.type);
            if (typed_) c.kind = kindOf(hstmt, static_cast<SQLUSMALLINT>(i), c.type, traits_);
        }
        shapes_.resize(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i)
            shapes_[i] = ColumnShape{columns_[i].type, columns_[i].size, columns_[i].scale,
                                     columns_[i].binary, numberOf(columns_[i].kind)};
    } catch (...) {
        columns_.clear();
        shapes_.clear();
        kept_ = false;
        f.memory("SQLDescribeCol", "describing the result's columns");
        return false;
    }
    return true;
}

bool RowReader::typeNames(SQLHSTMT hstmt, ReadFailure& f) noexcept {
    if (named_ || !live_) return true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        char typeName[256] = "";
        SQLSMALLINT typeLength = 0;
        SQLRETURN rc = SQLColAttribute(hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_TYPE_NAME,
                                       typeName, sizeof typeName, &typeLength, nullptr);
        if (!succeeded(rc)) {
            f.set(ReadFailure::Kind::Odbc, "SQLColAttribute", 0, rc);
            return false;
        }
        try {
            columns_[i].typeName.assign(
                typeName,
                std::min<std::size_t>(std::max<SQLSMALLINT>(typeLength, 0), sizeof typeName - 1));
        } catch (...) {
            f.memory("SQLColAttribute", "reading the columns' type names");
            return false;
        }
    }
    named_ = true;
    return true;
}

// The rows are planned and bound at the first read of a result set.
bool RowReader::start(SQLHSTMT hstmt, std::size_t limit, ReadFailure& f) noexcept {
    if (rows_.isOpen()) return true;
    return rows_.open(hstmt, shapes_.data(), shapes_.size(), traits_, mode_, limit, ahead_, f);
}

int RowReader::advance(SQLHSTMT hstmt, std::size_t limit, ReadFailure& f, bool& info,
                       bool ahead) noexcept {
    if (!start(hstmt, limit, f)) return -1;
    return rows_.next(f, info, ahead);
}

bool RowReader::strategy(SQLHSTMT hstmt, std::size_t limit, bool ahead, std::string& text,
                         ReadFailure& f) noexcept {
    if (!live_ || columns_.empty()) {
        text.clear();
        return true;
    }
    if (!start(hstmt, limit, f)) return false;
    try {
        text = rows_.strategy(ahead);
    } catch (...) {
        text.clear();
    }
    return true;
}

}  // namespace tavrel::db
