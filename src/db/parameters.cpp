// Binding placeholder values.
#include "db/parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavrel::db {

namespace {

// Texts and bytes longer than this go as the long types, which drivers
// accept without a declared size limit.
constexpr std::size_t kLongAfter = 4000;

}  // namespace

void setReal(Param& p, double value) noexcept {
    p.kind = Param::Real;
    p.real = value;
    p.digitCount = 0;
    // Infinities and NaN have no decimal text the databases agree on: they
    // go as doubles, as the driver writes them.
    if (!std::isfinite(value)) return;
    auto [end, ec] = std::to_chars(p.digits, p.digits + sizeof p.digits - 1, value);
    if (ec != std::errc()) return;
    *end = '\0';
    p.digitCount = static_cast<unsigned char>(end - p.digits);
}

SQLRETURN bindParams(SQLHSTMT hstmt, Param* params, int count, const char*& call,
                     SQLSMALLINT realType) noexcept {
    call = "SQLBindParameter";
    SQLFreeStmt(hstmt, SQL_RESET_PARAMS);  // no value of an earlier execution stays bound
    for (int i = 0; i < count; ++i) {
        Param& p = params[i];
        auto number = static_cast<SQLUSMALLINT>(i + 1);
        SQLSMALLINT ctype = SQL_C_CHAR;
        SQLSMALLINT sqltype = SQL_VARCHAR;
        SQLULEN size = 0;
        SQLPOINTER value = nullptr;
        SQLLEN room = 0;
        switch (p.kind) {
            case Param::Null:
                // A NULL needs a type; VARCHAR converts to any column's.
                size = 1;
                p.indicator = SQL_NULL_DATA;
                break;
            case Param::Integer:
                ctype = SQL_C_SBIGINT;
                sqltype = SQL_BIGINT;
                size = 19;
                value = &p.integer;
                p.indicator = 0;
                break;
            case Param::Real:
                if (p.digitCount == 0) {
                    ctype = SQL_C_DOUBLE;
                    sqltype = SQL_DOUBLE;
                    size = 15;
                    value = &p.real;
                    p.indicator = 0;
                    break;
                }
                // The driver converts the text to the column's type, so a
                // NUMERIC or a text column gets these digits, a DOUBLE the
                // same double.
                sqltype = realType;
                size = realType == SQL_DOUBLE ? 15 : p.digitCount;
                value = p.digits;
                room = p.digitCount;
                p.indicator = p.digitCount;
                break;
            case Param::Text:
            case Param::Bytes: {
                bool bytes = p.kind == Param::Bytes;
                bool isLong = p.length > kLongAfter;
                ctype = bytes ? SQL_C_BINARY : SQL_C_CHAR;
                sqltype = bytes ? (isLong ? SQL_LONGVARBINARY : SQL_VARBINARY)
                                : (isLong ? SQL_LONGVARCHAR : SQL_VARCHAR);
                size = std::max<std::size_t>(p.length, 1);
                // An empty value still needs a buffer to point at.
                value = const_cast<char*>(p.length > 0 ? p.data : "");
                room = static_cast<SQLLEN>(p.length);
                p.indicator = static_cast<SQLLEN>(p.length);
                break;
            }
        }
        SQLRETURN rc = SQLBindParameter(hstmt, number, SQL_PARAM_INPUT, ctype, sqltype, size, 0,
                                        value, room, &p.indicator);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
    }
    return SQL_SUCCESS;
}

}  // namespace tavrel::db
