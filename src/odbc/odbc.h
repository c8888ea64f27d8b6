// The one place the driver manager's declarations come in, and the few rules
// every caller of ODBC shares.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstring>
#include <limits>

namespace tavrel {

inline bool succeeded(SQLRETURN rc) noexcept {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The length argument of a text handed to the driver: its length, or
// SQL_NTS when that does not fit the argument's type (every text handed
// over ends with a NUL, so the driver then reads it up to there).
template <typename Length>
Length textLength(std::size_t length) noexcept {
    return length > static_cast<std::size_t>(std::numeric_limits<Length>::max())
               ? static_cast<Length>(SQL_NTS)
               : static_cast<Length>(length);
}

// ASCII letters compared without case, whatever the locale: connection
// string keywords, driver and product names.
inline char asciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
inline bool sameLetters(const char* a, std::size_t length, const char* b, std::size_t n) noexcept {
    if (length != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
}
inline bool sameLetters(const char* a, std::size_t length, const char* word) noexcept {
    return sameLetters(a, length, word, std::strlen(word));
}

// Copies src into a fixed buffer, cut to fit and always NUL-terminated.
template <std::size_t N>
void copyText(char (&dst)[N], const char* src) noexcept {
    std::size_t n = strnlen(src, N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace tavrel
