// Values for a statement's `?` placeholders, read by the frame, and their
// bindings, kept by the statement from one execution to the next.
#pragma once

#include <cstddef>
#include <memory>

#include "odbc/odbc.h"

namespace tavrel::db {

struct Param {
    enum Kind : unsigned char { Null, Integer, Real, Text, Bytes };
    Kind kind = Null;
    long long integer = 0;
    double real = 0;
    const char* data = nullptr;  // Text and Bytes: valid for the call
    std::size_t length = 0;
    // A finite Real goes as its shortest decimal text that reads back as the
    // same double (drivers that take SQL_C_DOUBLE write 17 digits: 19.99
    // would arrive as 19.989999999999998), set by setReal.
    char digits[32] = "";
    unsigned char digitCount = 0;
};

// Makes `p` a Real of this value, its text ready.
void setReal(Param& p, double value) noexcept;

// The placeholders' bindings of one statement handle. Each value is copied
// into a buffer of its own placeholder (a long one is bound where it lies),
// so that a binding stays valid after the call that gave the value; an
// execution binds again only the placeholders whose C type, SQL type, size
// or buffer changed since the last, as C code binding once would.
class ParamBindings {
public:
    // Binds params[0..count) to placeholders 1..count; the first answer that
    // is not a success ends it, `call` naming the function that gave it
    // ("" when memory ran out). `realType` is the SQL type a Real's text is
    // declared as.
    SQLRETURN bind(SQLHSTMT hstmt, const Param* params, int count, const char*& call,
                   SQLSMALLINT realType = SQL_DOUBLE) noexcept;
    // The handle's bindings are gone or changed behind these (its text
    // prepared again, its parameters reset): the next bind binds each anew.
    void forget() noexcept { bound_ = 0; }

private:
    struct Slot {
        SQLSMALLINT ctype = 0;
        SQLSMALLINT sqltype = 0;
        SQLULEN size = 0;
        SQLPOINTER value = nullptr;
        SQLLEN room = 0;
        SQLLEN indicator = 0;
        long long integer = 0;
        double real = 0;
        char digits[32] = "";
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
    };
    bool reserve(int count) noexcept;

    std::unique_ptr<Slot[]> slots_;
    int capacity_ = 0;
    int bound_ = 0;  // slots [0, bound_) are bound on the handle as they say
};

}  // namespace tavrel::db
