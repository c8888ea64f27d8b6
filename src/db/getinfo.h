// Facts about the driver and the server through SQLGetInfo, by name: a
// fixed table of the names a script may ask for, each with its information
// type and the kind of value the driver writes for it.
#pragma once

#include <cstddef>
#include <string>

#include "db/session.h"

namespace tavrel::db {

struct InfoName {
    enum Kind : unsigned char { Text, Small, Integer };  // a text, SQLUSMALLINT, SQLUINTEGER
    const char* name;
    SQLUSMALLINT type;
    Kind kind;
};

// The entry for `name` (exactly as the table spells it), or null.
const InfoName* findInfo(const char* name, std::size_t length) noexcept;

// One answer: `text` for a text, else `number`.
struct InfoValue {
    std::string text;
    unsigned long number = 0;
};

// For the caller holding the record's lock; false: the session's failure
// is set.
bool getInfo(Session& s, const InfoName& which, InfoValue& value) noexcept;

}  // namespace tavrel::db
