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

struct Binding {
    SQLSMALLINT ctype = SQL_C_CHAR;
    SQLSMALLINT sqltype = SQL_VARCHAR;
    SQLULEN size = 0;
};

// How a value is sent: its C type, the SQL type it is declared as, and the
// size declared with it.
Binding bindingOf(const Param& p, SQLSMALLINT realType) noexcept {
    switch (p.kind) {
        case Param::Null:
            // A NULL needs a type; VARCHAR converts to any column's.
            return {SQL_C_CHAR, SQL_VARCHAR, 1};
        case Param::Integer: return {SQL_C_SBIGINT, SQL_BIGINT, 19};
        case Param::Real:
            if (p.digitCount == 0) return {SQL_C_DOUBLE, SQL_DOUBLE, 15};
            // The driver converts the text to the column's type, so a
            // NUMERIC or a text column gets these digits, a DOUBLE the same
            // double.
            return {SQL_C_CHAR, realType,
                    realType == SQL_DOUBLE ? SQLULEN{15} : SQLULEN{p.digitCount}};
        case Param::Text:
        case Param::Bytes: {
            bool bytes = p.kind == Param::Bytes;
            bool isLong = p.length > kLongAfter;
            return {static_cast<SQLSMALLINT>(bytes ? SQL_C_BINARY : SQL_C_CHAR),
                    static_cast<SQLSMALLINT>(bytes ? (isLong ? SQL_LONGVARBINARY : SQL_VARBINARY)
                                                   : (isLong ? SQL_LONGVARCHAR : SQL_VARCHAR)),
                    std::max<std::size_t>(p.length, 1)};
        }
    }
    return {};
}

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
                              SQLSMALLINT realType) noexcept {
    call = "SQLBindParameter";
    if (!reserve(count)) {
        call = "";
        return SQL_ERROR;
    }
    for (int i = 0; i < count; ++i) {
        const Param& p = params[i];
        Slot& s = slots_[i];
        const Binding b = bindingOf(p, realType);
        SQLPOINTER value = nullptr;
        SQLLEN room = 0;
        switch (p.kind) {
            case Param::Null: s.indicator = SQL_NULL_DATA; break;
            case Param::Integer:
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
            s.value == value && s.room == room)
            continue;
        SQLRETURN rc = SQLBindParameter(hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                        b.ctype, b.sqltype, b.size, 0, value, room, &s.indicator);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            bound_ = std::min(bound_, i);  // what this one is bound to is not known
            return rc;
        }
        s.ctype = b.ctype;
        s.sqltype = b.sqltype;
        s.size = b.size;
        s.value = value;
        s.room = room;
        if (!known) bound_ = i + 1;
    }
    return SQL_SUCCESS;
}

}  // namespace tavrel::db
