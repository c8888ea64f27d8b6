// Binding placeholder values.
#include "db/parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace tavrel::db {

namespace {

// Texts and bytes longer than this go as the long types, which drivers
// accept without a declared size limit.
constexpr std::size_t kLongAfter = 4000;
// Values up to this size are copied into the placeholder's own buffer,
// which then stays bound; longer ones are bound where they lie, once more
// for each execution (a copy would cost more than the call).
constexpr std::size_t kCopyUpTo = 64 * 1024;

// An integer's decimal text.
std::size_t integerText(long long value, char (&out)[32]) noexcept {
    auto [end, ec] = std::to_chars(out, out + sizeof out - 1, value);
    return ec == std::errc() ? static_cast<std::size_t>(end - out) : 0;
}

}  // namespace

SQLSMALLINT fractionDigits(const char* text, std::size_t length) noexcept {
    const void* point = std::memchr(text, '.', length);
    if (point == nullptr) return 0;
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(point) - text) + 1;
    std::size_t digits = 0;
    while (i + digits < length && text[i + digits] >= '0' && text[i + digits] <= '9')
        ++digits;
    return static_cast<SQLSMALLINT>(std::min<std::size_t>(digits, 32767));
}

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

bool declaredByName(const char* name, std::size_t length, Declared::Kind& kind) noexcept {
    static const struct {
        const char* name;
        Declared::Kind kind;
    } kNames[] = {
        {"integer", Declared::Integer}, {"real", Declared::Real},
        {"decimal", Declared::Decimal}, {"text", Declared::Text},
        {"binary", Declared::Binary},   {"date", Declared::Date},
        {"time", Declared::Time},       {"timestamp", Declared::Timestamp},
        {"boolean", Declared::Boolean},
    };
    for (const auto& n : kNames)
        if (sameLetters(name, length, n.name)) {
            kind = n.kind;
            return true;
        }
    return false;
}

bool declaredByType(long long type, Declared::Kind& kind) noexcept {
    switch (type) {
        case SQL_BIT: kind = Declared::Boolean; return true;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: kind = Declared::Integer; return true;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: kind = Declared::Real; return true;
        case SQL_NUMERIC:
        case SQL_DECIMAL: kind = Declared::Decimal; return true;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_GUID: kind = Declared::Text; return true;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: kind = Declared::Binary; return true;
        case SQL_TYPE_DATE:
        case SQL_DATE: kind = Declared::Date; return true;
        case SQL_TYPE_TIME:
        case SQL_TIME: kind = Declared::Time; return true;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP: kind = Declared::Timestamp; return true;
        default: return false;
    }
}

Binding bindingOf(const Param& p, const Declared* declared, SQLSMALLINT realType) noexcept {
    const Declared::Kind kind = declared != nullptr ? declared->kind : Declared::None;
    if (kind == Declared::None) {
        switch (p.kind) {
            case Param::Null:
                // A NULL needs a type; VARCHAR converts to any column's.
                return {SQL_C_CHAR, SQL_VARCHAR, 1, 0};
            case Param::Integer: return {SQL_C_SBIGINT, SQL_BIGINT, 19, 0};
            case Param::Real:
                if (p.digitCount == 0) return {SQL_C_DOUBLE, SQL_DOUBLE, 15, 0};
                // The driver converts the text to the column's type, so a
                // NUMERIC or a text column gets these digits, a DOUBLE the same
                // double.
                return {SQL_C_CHAR, realType,
                        realType == SQL_DOUBLE ? static_cast<SQLULEN>(15)
                                               : static_cast<SQLULEN>(p.digitCount),
                        0};
            case Param::Text:
            case Param::Bytes: {
                bool bytes = p.kind == Param::Bytes;
                bool isLong = p.length > kLongAfter;
                return {
                    static_cast<SQLSMALLINT>(bytes ? SQL_C_BINARY : SQL_C_CHAR),
                    static_cast<SQLSMALLINT>(bytes ? (isLong ? SQL_LONGVARBINARY : SQL_VARBINARY)
                                                   : (isLong ? SQL_LONGVARCHAR : SQL_VARCHAR)),
                    std::max<std::size_t>(p.length, 1), 0};
            }
        }
        return {};
    }
    // A declared type: the value goes as text of that type (bytes as bytes),
    // converted by the driver; an integer declared as one stays binary, a
    // float without digits (infinite, NaN) goes as a double.
    if (p.kind == Param::Integer && kind == Declared::Integer)
        return {SQL_C_SBIGINT, SQL_BIGINT, 19, 0};
    if (p.kind == Param::Real && p.digitCount == 0) return {SQL_C_DOUBLE, SQL_DOUBLE, 15, 0};
    const char* data = p.data;
    std::size_t length = p.length;
    char digits[32];
    if (p.kind == Param::Integer) {
        length = integerText(p.integer, digits);
        data = digits;
    } else if (p.kind == Param::Real) {
        data = p.digits;
        length = p.digitCount;
    } else if (p.kind == Param::Null) {
        data = "";
        length = 0;
    }
    const bool isLong = length > kLongAfter;
    const SQLULEN own = std::max<std::size_t>(length, 1);
    switch (kind) {
        case Declared::Integer: return {SQL_C_CHAR, SQL_BIGINT, 19, 0};
        case Declared::Real: return {SQL_C_CHAR, SQL_DOUBLE, 15, 0};
        case Declared::Decimal:
            return {SQL_C_CHAR, SQL_DECIMAL, declared->size > 0 ? declared->size : own,
                    declared->scale >= 0 ? declared->scale : fractionDigits(data, length)};
        case Declared::Binary:
            return {SQL_C_BINARY,
                    static_cast<SQLSMALLINT>(isLong ? SQL_LONGVARBINARY : SQL_VARBINARY), own, 0};
        case Declared::Date: return {SQL_C_CHAR, SQL_TYPE_DATE, 10, 0};
        case Declared::Time: {
            SQLSMALLINT scale = fractionDigits(data, length);
            return {SQL_C_CHAR, SQL_TYPE_TIME, scale > 0 ? 9 + static_cast<SQLULEN>(scale) : 8,
                    scale};
        }
        case Declared::Timestamp: {
            SQLSMALLINT scale = fractionDigits(data, length);
            return {SQL_C_CHAR, SQL_TYPE_TIMESTAMP,
                    scale > 0 ? 20 + static_cast<SQLULEN>(scale) : 19, scale};
        }
        case Declared::Boolean: return {SQL_C_CHAR, SQL_BIT, 1, 0};
        case Declared::Text:
        case Declared::None: break;
    }
    return {SQL_C_CHAR, static_cast<SQLSMALLINT>(isLong ? SQL_LONGVARCHAR : SQL_VARCHAR), own, 0};
}

bool ParamBindings::reserve(int count) noexcept {
    if (count <= capacity_) return true;
    std::unique_ptr<Slot[]> larger(new (std::nothrow) Slot[static_cast<std::size_t>(count)]);
    if (!larger) return false;
    // The handle points into the old slots: every placeholder is bound anew.
    for (int i = 0; i < capacity_; ++i) {
        larger[i].bytes = std::move(slots_[i].bytes);
        larger[i].capacity = slots_[i].capacity;
    }
    slots_ = std::move(larger);
    capacity_ = count;
    bound_ = 0;
    return true;
}

SQLRETURN ParamBindings::bind(SQLHSTMT hstmt, const Param* params, int count, const char*& call,
                              SQLSMALLINT realType, const Declared* declared) noexcept {
    call = "SQLBindParameter";
    if (!reserve(count)) {
        call = "";
        return SQL_ERROR;
    }
    for (int i = 0; i < count; ++i) {
        const Param& p = params[i];
        Slot& s = slots_[i];
        const Binding b = bindingOf(p, declared != nullptr ? &declared[i] : nullptr, realType);
        SQLPOINTER value = nullptr;
        SQLLEN room = 0;
        switch (p.kind) {
            case Param::Null: s.indicator = SQL_NULL_DATA; break;
            case Param::Integer:
                if (b.ctype != SQL_C_SBIGINT) {  // as text, under a declared type
                    const std::size_t n = integerText(p.integer, s.digits);
                    value = s.digits;
                    room = static_cast<SQLLEN>(n);
                    s.indicator = static_cast<SQLLEN>(n);
                    break;
                }
                s.integer = p.integer;
                value = &s.integer;
                s.indicator = 0;
                break;
            case Param::Real:
                if (p.digitCount > 0) {
                    std::memcpy(s.digits, p.digits, p.digitCount);
                    value = s.digits;
                    room = p.digitCount;
                    s.indicator = p.digitCount;
                    break;
                }
                s.real = p.real;
                value = &s.real;
                s.indicator = 0;
                break;
            case Param::Text:
            case Param::Bytes:
                if (p.length > kCopyUpTo) {
                    value = const_cast<char*>(p.data);
                } else {
                    // An empty value still needs a buffer to point at.
                    const std::size_t need = std::max<std::size_t>(p.length, 1);
                    if (need > s.capacity) {
                        // Room to grow, so that a value a little longer than the
                        // last does not move the buffer (and bind it again).
                        const std::size_t size = std::max<std::size_t>(need + need / 2, 64);
                        std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
                        if (!larger) {
                            call = "";
                            return SQL_ERROR;
                        }
                        s.bytes = std::move(larger);
                        s.capacity = size;
                    }
                    if (p.length > 0) std::memcpy(s.bytes.get(), p.data, p.length);
                    value = s.bytes.get();
                }
                room = static_cast<SQLLEN>(p.length);
                s.indicator = static_cast<SQLLEN>(p.length);
                break;
        }
        const bool known = i < bound_;
        if (known && s.ctype == b.ctype && s.sqltype == b.sqltype && s.size == b.size &&
            s.scale == b.scale && s.value == value && s.room == room)
            continue;
        SQLRETURN rc =
            SQLBindParameter(hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, b.ctype,
                             b.sqltype, b.size, b.scale, value, room, &s.indicator);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            bound_ = std::min(bound_, i);  // what this one is bound to is not known
            return rc;
        }
        s.ctype = b.ctype;
        s.sqltype = b.sqltype;
        s.size = b.size;
        s.scale = b.scale;
        s.value = value;
        s.room = room;
        if (!known) bound_ = i + 1;
    }
    return SQL_SUCCESS;
}

}  // namespace tavrel::db
