// Chunks of rows for parameter arrays.
#include "db/batch.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tavrel::db {

namespace {

// Copies rows into one byte arena with a small cell per value, then lays the chunk out again as
// one array per column for the driver. Rows enter through fits and add, which share the widest
// text seen in each column; bind turns those widths into slot sizes. When bind declines a chunk,
// row can give the same values back one row at a time. ParamArrayScope prepares the statement for
// an execution and unbinds it afterwards, because until then the driver holds pointers into the
// chunk's buffers.
constexpr std::size_t kLongAfter = 4000;  // as for one value (parameters.cpp)

// Bytes a value takes as text in a bound array.
std::size_t textWidth(const Param& p) noexcept {
    // An integer takes at most 20 characters, as -9223372036854775808 does. A float without digits
    // counts as the double itself.
    switch (p.kind) {
        case Param::Null: return 0;
        case Param::Integer: return 20;
        case Param::Real: return p.digitCount > 0 ? p.digitCount : sizeof(double);
        case Param::Text:
        case Param::Bytes: return p.length;
    }
    return 0;
}

}  // namespace

bool parseBulkMode(const char* text, std::size_t length, BulkMode& mode) noexcept {
    // The length is compared first, so the text needs no closing NUL and memcmp stays inside it.
    // Case matters: "Auto" is refused, and a refusal leaves mode as it was.
    auto is = [&](const char* name) {
        return std::strlen(name) == length && std::memcmp(text, name, length) == 0;
    };
    if (is("auto"))
        mode = BulkMode::Auto;
    else if (is("arrays"))
        mode = BulkMode::Arrays;
    else if (is("rows"))
        mode = BulkMode::Rows;
    else
        return false;
    return true;
}

void Batch::reset(int columns, std::size_t maxRows, std::size_t maxBytes) noexcept {
    columns_ = columns;
    // A limit of 0 becomes 1, because fits lets the first row in without looking at the limits.
    maxRows_ = std::max<std::size_t>(maxRows, 1);
    maxBytes_ = maxBytes;
    clear();
}

// Keeps the limits and the vectors' memory for the next chunk. The widths go back to 0 so that one
// wide value does not widen the arrays of later chunks.
void Batch::clear() noexcept {
    rows_ = 0;
    cells_.clear();
    arena_.clear();
    widest_.assign(static_cast<std::size_t>(columns_), 0);
}

bool Batch::fits(const Param* row) const noexcept {
    if (rows_ == 0) return true;
    if (rows_ >= maxRows_) return false;
    std::size_t width = 0;
    std::size_t bytes = 0;
    for (int c = 0; c < columns_; ++c) {
        std::size_t w = textWidth(row[c]);
        // A wider value widens the slot of the rows already kept too, so the new maximum counts
        // for all of them. With 10 bytes kept in two rows, one column 5 wide and a new text of 8
        // bytes, the sum is 10 + 8 + 8 × 3 = 42.
        width += std::max(widest_[static_cast<std::size_t>(c)], w);
        bytes += w;
    }
    // The values kept and the arrays they will be bound in.
    return arena_.size() + bytes + width * (rows_ + 1) <= maxBytes_;
}

bool Batch::add(const Param* row) noexcept {
    try {
        for (int c = 0; c < columns_; ++c) {
            const Param& p = row[c];
            // The cell keeps an offset and not a pointer, since the arena may move when it grows.
            Cell cell{p.kind, p.integer, arena_.size(), 0, p.real};
            const char* data = nullptr;
            if (p.kind == Param::Text || p.kind == Param::Bytes) {
                data = p.data;
                cell.length = p.length;
            } else if (p.kind == Param::Real) {
                data = p.digits;
                cell.length = p.digitCount;
            }
            if (cell.length > 0) arena_.insert(arena_.end(), data, data + cell.length);
            cells_.push_back(cell);
            std::size_t& widest = widest_[static_cast<std::size_t>(c)];
            widest = std::max(widest, textWidth(p));
        }
    } catch (...) {
        // Drops the cells of the half-copied row, so that cells_ again holds rows_ full rows. Its
        // bytes may stay in the arena, where no cell refers to them, and a width it raised only
        // makes slots roomier.
        cells_.resize(rows_ * static_cast<std::size_t>(columns_));
        return false;
    }
    ++rows_;
    return true;
}

void Batch::row(std::size_t r, Param* out) const noexcept {
    for (int c = 0; c < columns_; ++c) {
        const Cell& cell =
            cells_[r * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(c)];
        Param& p = out[c];
        p = Param();
        p.kind = cell.kind;
        p.integer = cell.integer;
        p.real = cell.real;
        // Digits are copied into the Param itself, while texts and bytes below stay in the arena
        // and are only pointed to.
        if (cell.kind == Param::Real) {
            std::memcpy(p.digits, arena_.data() + cell.offset, cell.length);
            p.digits[cell.length] = '\0';
            p.digitCount = static_cast<unsigned char>(cell.length);
        } else if (cell.kind == Param::Text || cell.kind == Param::Bytes) {
            p.data = cell.length > 0 ? arena_.data() + cell.offset : "";
            p.length = cell.length;
        }
    }
}

bool Batch::findNul(std::size_t& row, int& column) const noexcept {
    const std::size_t columns = static_cast<std::size_t>(columns_);
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const Cell& cell = cells_[i];
        if (cell.kind == Param::Text && cell.length > 0 &&
            std::memchr(arena_.data() + cell.offset, '\0', cell.length) != nullptr) {
            // Cells lie row after row, so the first hit is in the earliest row: with 3 columns,
            // cell 7 is row 2, column 1, both counted from 0.
            row = i / columns;
            column = static_cast<int>(i % columns);
            return true;
        }
    }
    return false;
}

// Works in two passes: the first picks types and offsets for all columns, the second fills the
// arrays and binds them. The buffer gets its full size in between, as growing it after a bind
// would leave the driver with a stale pointer. A false with rc still SQL_SUCCESS and outOfMemory
// unset means the chunk does not suit arrays.
bool Batch::bind(SQLHSTMT hstmt, const Declared* declared, bool bytesOk, bool textsOk,
                 bool& outOfMemory, SQLRETURN& rc, const char*& call) noexcept {
    outOfMemory = false;
    rc = SQL_SUCCESS;
    call = "SQLBindParameter";
    const std::size_t columns = static_cast<std::size_t>(columns_);
    try {
        arrays_.resize(columns);
        indicators_.resize(columns * rows_);
    } catch (...) {
        outOfMemory = true;
        return false;
    }
    // Plan each column: one C type for all its rows.
    std::size_t total = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        unsigned kinds = 0;
        bool nonFinite = false;
        SQLSMALLINT scale = 0;
        for (std::size_t r = 0; r < rows_; ++r) {
            const Cell& cell = cells_[r * columns + c];
            kinds |= 1u << cell.kind;
            if (cell.kind == Param::Real && cell.length == 0) nonFinite = true;
            if (cell.kind == Param::Real || cell.kind == Param::Text)
                scale = std::max(scale, fractionDigits(arena_.data() + cell.offset, cell.length));
        }
        // NULL goes with any C type, so it does not count as a kind. A column of NULLs alone ends
        // with kinds 0 and takes the text branch.
        kinds &= ~(1u << Param::Null);
        const Declared::Kind kind = declared != nullptr ? declared[c].kind : Declared::None;
        const bool bytes = (kinds & (1u << Param::Bytes)) != 0;
        // Bytes beside other values, or a float without digits (infinity,
        // NaN: sent as a double), have no one C type: row by row.
        if (nonFinite || (bytes && kinds != (1u << Param::Bytes) && kind != Declared::Binary))
            return false;
        Array& a = arrays_[c];
        // At least 1, so that a column of empty texts or NULLs still has a slot and a column size
        // above zero.
        const std::size_t widest = std::max<std::size_t>(widest_[c], 1);
        const bool isLong = widest > kLongAfter;
        a.scale = 0;
        // Integers travel in binary form only when nothing else is declared; for a decimal column,
        // say, they are written out as text below.
        if (kinds == (1u << Param::Integer) &&
            (kind == Declared::None || kind == Declared::Integer)) {
            a.ctype = SQL_C_SBIGINT;
            a.sqltype = SQL_BIGINT;
            a.size = 19;
            a.width = sizeof(long long);
        } else if (kind == Declared::Binary || (kind == Declared::None && bytes)) {
            if (!bytesOk) return false;
            a.ctype = SQL_C_BINARY;
            a.sqltype = isLong ? SQL_LONGVARBINARY : SQL_VARBINARY;
            a.size = widest;
            a.width = static_cast<SQLLEN>(widest);
        } else {
            if (!textsOk) return false;
            a.ctype = SQL_C_CHAR;
            a.width = static_cast<SQLLEN>(widest);
            a.size = widest;
            switch (kind) {
                case Declared::None:
                    // Floats alone are declared as doubles (as one value is);
                    // texts and mixed columns as texts.
                    a.sqltype = kinds == (1u << Param::Real) ? SQL_DOUBLE
                                : isLong                     ? SQL_LONGVARCHAR
                                                             : SQL_VARCHAR;
                    if (a.sqltype == SQL_DOUBLE) a.size = 15;
                    break;
                case Declared::Integer:
                    a.sqltype = SQL_BIGINT;
                    a.size = 19;
                    break;
                case Declared::Real:
                    a.sqltype = SQL_DOUBLE;
                    a.size = 15;
                    break;
                case Declared::Decimal:
                    a.sqltype = SQL_DECIMAL;
                    // Without a declared size the widest text serves, which is at least the number
                    // of digits since a sign or point counts too.
                    a.size = declared[c].size > 0 ? declared[c].size : widest;
                    a.scale = declared[c].scale >= 0 ? declared[c].scale : scale;
                    break;
                case Declared::Date:
                    a.sqltype = SQL_TYPE_DATE;
                    a.size = 10;
                    break;
                case Declared::Time:
                    a.sqltype = SQL_TYPE_TIME;
                    a.scale = scale;
                    // hh:mm:ss is 8 characters; a fraction adds the point and its digits, so scale
                    // 3 gives 12.
                    a.size = scale > 0 ? 9 + static_cast<SQLULEN>(scale) : 8;
                    break;
                case Declared::Timestamp:
                    a.sqltype = SQL_TYPE_TIMESTAMP;
                    a.scale = scale;
                    // The same with the date in front: 19 characters, or 26 at scale 6.
                    a.size = scale > 0 ? 20 + static_cast<SQLULEN>(scale) : 19;
                    break;
                case Declared::Boolean:
                    a.sqltype = SQL_BIT;
                    a.size = 1;
                    break;
                case Declared::Text:
                case Declared::Binary: a.sqltype = isLong ? SQL_LONGVARCHAR : SQL_VARCHAR; break;
            }
        }
        // Every array starts on an 8-byte boundary, for the integers.
        total = (total + 7) & ~std::size_t{7};
        // Three rows of width 5 end at 15, so the next array starts at 16.
        a.offset = total;
        total += static_cast<std::size_t>(a.width) * rows_;
    }
    try {
        // Only grows, so later chunks reuse the memory. Old bytes left in a slot do no harm, as
        // the indicators give each value's length.
        if (bound_.size() < total) bound_.resize(total);
    } catch (...) {
        outOfMemory = true;
        return false;
    }
    // Fill and bind.
    for (std::size_t c = 0; c < columns; ++c) {
        Array& a = arrays_[c];
        char* base = bound_.data() + a.offset;
        // Indicators lie column after column, unlike the cells: with 4 rows, those of column 2
        // start at 8.
        SQLLEN* ind = indicators_.data() + c * rows_;
        for (std::size_t r = 0; r < rows_; ++r) {
            const Cell& cell = cells_[r * columns + c];
            char* slot = base + r * static_cast<std::size_t>(a.width);
            if (cell.kind == Param::Null) {
                // The slot stays unwritten; the driver goes by the indicator.
                ind[r] = SQL_NULL_DATA;
            } else if (a.ctype == SQL_C_SBIGINT) {
                std::memcpy(slot, &cell.integer, sizeof cell.integer);
                // The length of a fixed-size C type is ignored, but the entry must not keep an old
                // SQL_NULL_DATA.
                ind[r] = 0;
            } else if (cell.kind == Param::Integer) {
                // The digits fit, because an integer makes its column at least 20 wide.
                auto [end, ec] = std::to_chars(slot, slot + a.width, cell.integer);
                ind[r] = ec == std::errc() ? static_cast<SQLLEN>(end - slot) : 0;
            } else {
                if (cell.length > 0) std::memcpy(slot, arena_.data() + cell.offset, cell.length);
                ind[r] = static_cast<SQLLEN>(cell.length);
            }
        }
        // ODBC numbers parameters from 1. The driver reads row r at base + r × width when the
        // statement executes, so the chunk must stay unchanged until then.
        rc = SQLBindParameter(hstmt, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT, a.ctype,
                              a.sqltype, a.size, a.scale, base, a.width, ind);
        if (!succeeded(rc)) return false;
    }
    return true;
}

bool ParamArrayScope::set(std::size_t rows, SQLUSMALLINT* status, SQLULEN* processed,
                          SQLRETURN& rc) noexcept {
    auto attribute = [&](SQLINTEGER name, SQLPOINTER value) {
        rc = SQLSetStmtAttr(hstmt_, name, value, 0);
        return succeeded(rc);
    };
    // Stops at the first attribute refused, leaving its code in rc; those already set are undone
    // by the destructor. Status needs room for one entry per row, and both it and processed must
    // outlive the execution, which writes to them.
    return attribute(
               SQL_ATTR_PARAM_BIND_TYPE,
               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_PARAM_BIND_BY_COLUMN))) &&
           attribute(SQL_ATTR_PARAMSET_SIZE,
                     reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rows))) &&
           attribute(SQL_ATTR_PARAM_STATUS_PTR, status) &&
           attribute(SQL_ATTR_PARAMS_PROCESSED_PTR, processed);
}

// Runs after a failed set as well, and ignores results since it has no way to report them.
// Column-wise binding needs no undoing, being the ODBC default.
ParamArrayScope::~ParamArrayScope() {
    SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAMSET_SIZE,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(1)), 0);
    // Cleared so that a later execution does not write through pointers to arrays that may be
    // gone.
    SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    SQLFreeStmt(hstmt_, SQL_RESET_PARAMS);
    binds_.forget();
}

}  // namespace tavrel::db
