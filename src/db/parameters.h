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
    // A finite Real goes as its shortest decimal text that reads back as the
    // same double (drivers that take SQL_C_DOUBLE write 17 digits: 19.99
    // would arrive as 19.989999999999998), set by setReal.
    char digits[32] = "";
    unsigned char digitCount = 0;
};

// Makes `p` a Real of this value, its text ready.
void setReal(Param& p, double value) noexcept;

// Binds params[0..count) to placeholders 1..count; the first answer that is
// not a success ends it, `call` naming the function that gave it.
// `realType` is the SQL type a Real's text is declared as.
SQLRETURN bindParams(SQLHSTMT hstmt, Param* params, int count, const char*& call,
                     SQLSMALLINT realType = SQL_DOUBLE) noexcept;

}  // namespace tavrel::db
