// Values for a statement's `?` placeholders, read by the frame and bound
// with SQLBindParameter for one execution.
#pragma once

#include <cstddef>

#include "odbc/odbc.h"

namespace tavrel::db {

struct Param {
    enum Kind : unsigned char { Null, Integer, Real, Text, Bytes };
    Kind kind = Null;
    long long integer = 0;
    double real = 0;
    const char* data = nullptr;  // Text and Bytes: valid for the call
    std::size_t length = 0;
    SQLLEN indicator = 0;  // written by bindParams; must stay until execution ends
};

// Binds params[0..count) to placeholders 1..count; the first answer that is
// not a success ends it, `call` naming the function that gave it.
SQLRETURN bindParams(SQLHSTMT hstmt, Param* params, int count, const char*& call) noexcept;

}  // namespace tavrel::db
