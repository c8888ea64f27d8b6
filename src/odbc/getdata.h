// Reading one value whole with SQLGetData, in pieces: the one growth loop
// under both interfaces. The caller gives the first buffer, where it grows
// to, and the limit rule; it applies its own NULL and failure rules.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "odbc/odbc.h"

namespace tavrel {

// Where a value read with SQLGetData goes as it grows: the engine's buffer,
// a Perl scalar's, the flat fetch's column buffer.
class ValueSink {
public:
    // Room for `size` bytes that holds the first `keep` bytes of the room
    // given before (0 on the first call); nullptr when memory runs out.
    virtual char* room(std::size_t size, std::size_t keep) noexcept = 0;

protected:
    ~ValueSink() = default;
};

struct PieceRule {
    SQLSMALLINT ctype = SQL_C_CHAR;  // SQL_C_CHAR (ends with a NUL) or SQL_C_BINARY
    std::size_t first = SIZE_MAX;    // room of the first read, at most the buffer's
    std::size_t limit = SIZE_MAX;    // the longest value, in bytes
    bool cut = false;                // a longer value is cut there, else TooLong
};

struct PieceResult {
    enum class Status { Value, Null, Failed, TooLong, Memory };
    Status status = Status::Value;
    char* data = nullptr;        // the bytes read, in the last room given
    std::size_t length = 0;      // read before the end, or before what stopped it
    SQLRETURN rc = SQL_SUCCESS;  // the failed call's answer (Failed)
    bool info = false;           // the last piece came with information: not about cut room
};

// Reads column `column` of the current row of `hstmt` into `buffer` (room
// for `size` bytes, at least 1), asking `grow` for more while the driver
// says there is more. Inline: each caller's constant rule then folds in,
// which keeps the flat fetch of short values as cheap as its own loop was.
// Lengths come from the indicator; only a last piece under SQL_NO_TOTAL is
// measured to its NUL. The room grows to what the indicator says is left
// (about twice the room when the driver cannot tell).
inline PieceResult readPieces(SQLHSTMT hstmt, SQLUSMALLINT column, const PieceRule& rule,
                              char* buffer, std::size_t size, ValueSink& grow) noexcept {
    using Status = PieceResult::Status;
    const bool binary = rule.ctype == SQL_C_BINARY;
    const std::size_t nul = binary ? 0 : 1;
    // Cut at the limit: no read asks for room past it.
    const std::size_t cap = rule.cut && rule.limit < SIZE_MAX - nul ? rule.limit + nul : SIZE_MAX;
    PieceResult r;
    std::size_t got = 0;
    for (;;) {
        std::size_t room = std::min(size, cap) - got;  // at least nul + 1
        if (got == 0) room = std::min(room, rule.first);
        char* at = buffer + got;
        // A driver that writes nothing under SQL_NO_TOTAL then measures "".
        if (!binary) *at = '\0';
        SQLLEN indicator = 0;
        SQLRETURN rc =
            SQLGetData(hstmt, column, rule.ctype, at, static_cast<SQLLEN>(room), &indicator);
        if (!succeeded(rc)) {
            if (rc != SQL_NO_DATA) {  // else read to its end by the previous call
                r.status = Status::Failed;
                r.rc = rc;
            }
            break;
        }
        bool more = false;
        std::size_t piece = 0;
        std::size_t left = 0;  // bytes still to come after this piece, when known
        if (indicator >= 0) {
            auto total = static_cast<std::size_t>(indicator);
            if (!rule.cut && (total > rule.limit || got > rule.limit - total)) {
                r.status = Status::TooLong;  // known before reading on
                break;
            }
            more = total > room - nul;
            piece = more ? room - nul : total;
            left = more ? total - piece : 0;
        } else if (indicator == SQL_NULL_DATA) {
            r.status = Status::Null;
            break;
        } else if (indicator == SQL_NO_TOTAL) {
            more = rc == SQL_SUCCESS_WITH_INFO;
            piece = more ? room - nul : (binary ? room : strnlen(at, room - nul));
            left = size + 256;
        }
        got += piece;
        if (!rule.cut && got > rule.limit) {
            r.status = Status::TooLong;
            break;
        }
        if (!more) {
            // Information on the last piece is not about the cut room: it
            // is the caller's, read before the next call.
            r.info = rc == SQL_SUCCESS_WITH_INFO;
            break;
        }
        if (got >= cap - nul) break;  // cut at the limit
        const std::size_t need = std::min(got + left + nul, cap);
        if (need <= size) continue;
        buffer = grow.room(need, got);
        if (buffer == nullptr) {
            r.status = Status::Memory;
            break;
        }
        size = need;
    }
    r.data = buffer;
    r.length = got;
    return r;
}

}  // namespace tavrel
