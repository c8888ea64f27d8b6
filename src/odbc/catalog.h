// The arguments of the catalog functions (SQLTables and its kin), as both
// interfaces hand them to the driver.
#pragma once

#include <cstddef>

#include "odbc/odbc.h"

namespace tavrel {

// A catalog argument: null restricts nothing.
struct CatalogArg {
    const char* text = nullptr;
    std::size_t length = 0;
};

// What the driver is handed for one: a null pointer for an argument that
// restricts nothing, and a text too long for the 16-bit length measured
// by the driver.
struct CatalogText {
    SQLCHAR* text = nullptr;
    SQLSMALLINT length = 0;
    explicit CatalogText(const CatalogArg& arg) noexcept
        : text(reinterpret_cast<SQLCHAR*>(const_cast<char*>(arg.text))),
          length(arg.text == nullptr ? 0 : textLength<SQLSMALLINT>(arg.length)) {}
};

// SQLTables over catalog, schema, table and type.
inline SQLRETURN catalogTables(SQLHSTMT hstmt, const CatalogArg (&args)[4]) noexcept {
    const CatalogText c(args[0]), s(args[1]), t(args[2]), k(args[3]);
    return SQLTables(hstmt, c.text, c.length, s.text, s.length, t.text, t.length, k.text, k.length);
}

}  // namespace tavrel
