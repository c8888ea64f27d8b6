// What an operation sees of a call from Perl: its arguments, already read
// into plain values by the frame, and the result list it appends to. Nothing
// here needs the interpreter's headers.
#pragma once

#include <cstddef>
#include <cstring>

namespace tavrel {

// A connection number that names no connection: what a negative, NaN or
// infinite argument reads as.
constexpr long long kNoConnection = -1;

// Arguments of one call. The frame reads each argument the operation
// declares (as a number or as a text) before the operation starts, so that
// no interpreter code (tie or overload magic) runs while module state is
// held. Missing arguments read as 0 and "".
struct Args {
    static constexpr int kMax = 5;
    int count = 0;
    long long integers[kMax] = {};
    const char* texts[kMax] = {"", "", "", "", ""};
    std::size_t lengths[kMax] = {};

    long long integer(int i) const { return i < kMax ? integers[i] : 0; }
    const char* text(int i) const { return i < kMax ? texts[i] : ""; }
    // A text holding a NUL byte would be read by ODBC only up to it, which
    // changes what it says; operations refuse such texts.
    bool textHasNul(int i) const {
        return i < kMax && std::memchr(texts[i], '\0', lengths[i]) != nullptr;
    }
};

struct HostStack;  // the interpreter's stack, known only to the frame
struct Diagnostics;

// The text of a statement as the session sent it, for its errors: bytes,
// read as characters when `decode` is set and they are valid UTF-8.
struct SqlText {
    const char* data = nullptr;
    std::size_t length = 0;
    bool decode = false;
};
}  // namespace tavrel
struct sv;  // the interpreter's scalar
namespace tavrel {

// The result list of one call: every value becomes a new mortal scalar on
// the interpreter's stack as it is appended, or, while an array or a hash
// is open, an element of the innermost one.
class Results {
public:
    explicit Results(HostStack& stack) noexcept : stack_(stack) {}
    // Makes room for that many more values at once.
    void reserve(std::size_t count) noexcept;
    void number(double value) noexcept;
    void text(const char* value) noexcept;  // up to its NUL
    void text(const char* value, std::size_t length) noexcept;
    void none() noexcept;  // undef
    // Places a scalar the frame made, taking over its reference.
    void take(sv* value) noexcept;
    void integer(long long value) noexcept;
    void yes() noexcept;  // true, without making a value
    // A value read from a database: bytes, or characters when `decode` is
    // set and the bytes are valid UTF-8.
    void value(const char* data, std::size_t length, bool decode) noexcept;
    // Appends a new array (or hash) reference and makes it the place the
    // next values go, until close(). Up to kDepth levels.
    static constexpr int kDepth = 4;
    void openArray(std::size_t reserve = 0) noexcept;  // room for that many elements
    void openHash() noexcept;
    void close() noexcept;
    // The key of the next value appended to the open hash; the bytes must
    // stay until then.
    void key(const char* name, std::size_t length, bool decode) noexcept;
    // A Tavrel::DB::Error object over the first record, holding every record
    // and the number dropped past the bound, and the text of the statement
    // that failed when there is one.
    void error(const Diagnostics& diagnostics, const SqlText* sql = nullptr) noexcept;
    // A Tavrel::DB::Error object over record `index` alone: a warning.
    void warning(const Diagnostics& diagnostics, int index) noexcept;
    // Runs now the Perl handlers of signals that came during this thread's
    // call (they otherwise wait for its end): for a point right after a
    // long driver call. What a handler calls is refused, as locks are held;
    // a handler's die is kept and raised when the call has ended.
    void deliverSignals() noexcept;
    // Drops everything appended so far (used when a call must end with an
    // error result instead of the values it gathered), open arrays included.
    void discard() noexcept;

private:
    HostStack& stack_;
};

using Operation = void (*)(const Args&, Results&);

}  // namespace tavrel
