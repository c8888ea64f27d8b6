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

// Digits after the point of a decimal or time text: the scale it is
// declared with.
SQLSMALLINT fractionDigits(const char* text, std::size_t length) noexcept;

// A placeholder's declared type: its values go as that SQL type whatever
// Perl holds (text converted by the driver, bytes as bytes), so that values
// read from one database go into another as they were.
struct Declared {
    enum Kind : unsigned char {
        None,  // as the value is: integer, float, text or binary()
        Integer,
        Real,
        Decimal,  // exact text
        Text,
        Binary,
        Date,
        Time,
        Timestamp,
        Boolean
    };
    Kind kind = None;
    SQLULEN size = 0;        // the column size declared; 0: the value's
    SQLSMALLINT scale = -1;  // the digits after the point; -1: the value's
};

// The kind a type name ("integer", "real", "decimal", "text", "binary",
// "date", "time", "timestamp", "boolean", in any case) or an ODBC SQL type
// number stands for; false for any other.
bool declaredByName(const char* name, std::size_t length, Declared::Kind& kind) noexcept;
bool declaredByType(long long type, Declared::Kind& kind) noexcept;

// How a value is sent: its C type, the SQL type it is declared as, and the
// size and digits declared with it.
struct Binding {
    SQLSMALLINT ctype = SQL_C_CHAR;
    SQLSMALLINT sqltype = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
};

// The binding of `p` under `declared` (null: as the value is), a Real's
// text declared as `realType` when no type is. An integer under a declared
// type other than integer goes as its decimal text (C type SQL_C_CHAR),
// whose length is `digits` when given.
Binding bindingOf(const Param& p, const Declared* declared, SQLSMALLINT realType) noexcept;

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
    // `declared`: one type per placeholder, or null for none.
    SQLRETURN bind(SQLHSTMT hstmt, const Param* params, int count, const char*& call,
                   SQLSMALLINT realType = SQL_DOUBLE, const Declared* declared = nullptr) noexcept;
    // The handle's bindings are gone or changed behind these (its text
    // prepared again, its parameters reset): the next bind binds each anew.
    void forget() noexcept { bound_ = 0; }

private:
    struct Slot {
        SQLSMALLINT ctype = 0;
        SQLSMALLINT sqltype = 0;
        SQLULEN size = 0;
        SQLSMALLINT scale = 0;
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
