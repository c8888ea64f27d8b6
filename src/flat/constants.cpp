// ODBC constants a script can ask for by name.
#include <cstring>

#include "odbc/odbc.h"
#include "flat/operations.h"

namespace tavrel {

namespace {

// One row of the lookup table. The name points at a string literal, so rows own nothing and stay
// valid for the life of the process.
struct NamedConstant {
    const char* name;
    long value;
};

// The # operator takes its argument unexpanded while the second use expands to the header's value,
// so SQL_DROP becomes {"SQL_DROP", 1}. Passing the name through another macro first would expand
// it and store the digits as the name.
#define TAVREL_CONSTANT(name) \
    { #name, name }

// Compared in this order; the values are the driver manager's own.
const NamedConstant kConstants[] = {
    TAVREL_CONSTANT(SQL_CLOSE),
    TAVREL_CONSTANT(SQL_DROP),
    TAVREL_CONSTANT(SQL_ERROR),
    TAVREL_CONSTANT(SQL_INVALID_HANDLE),
    TAVREL_CONSTANT(SQL_NO_DATA_FOUND),
    TAVREL_CONSTANT(SQL_UNBIND),
    TAVREL_CONSTANT(SQL_RESET_PARAMS),
    TAVREL_CONSTANT(SQL_SUCCESS),
    TAVREL_CONSTANT(SQL_SUCCESS_WITH_INFO),
    TAVREL_CONSTANT(SQL_COLUMN_COUNT),
    TAVREL_CONSTANT(SQL_COLUMN_NAME),
    TAVREL_CONSTANT(SQL_COLUMN_TYPE),
    TAVREL_CONSTANT(SQL_COLUMN_LENGTH),
    TAVREL_CONSTANT(SQL_COLUMN_PRECISION),
    TAVREL_CONSTANT(SQL_COLUMN_SCALE),
    TAVREL_CONSTANT(SQL_COLUMN_DISPLAY_SIZE),
    TAVREL_CONSTANT(SQL_COLUMN_NULLABLE),
    TAVREL_CONSTANT(SQL_COLUMN_UNSIGNED),
    TAVREL_CONSTANT(SQL_COLUMN_MONEY),
    TAVREL_CONSTANT(SQL_COLUMN_UPDATABLE),
    TAVREL_CONSTANT(SQL_COLUMN_AUTO_INCREMENT),
    TAVREL_CONSTANT(SQL_COLUMN_CASE_SENSITIVE),
    TAVREL_CONSTANT(SQL_COLUMN_SEARCHABLE),
    TAVREL_CONSTANT(SQL_COLUMN_TYPE_NAME),
    TAVREL_CONSTANT(SQL_COLUMN_TABLE_NAME),
    TAVREL_CONSTANT(SQL_COLUMN_OWNER_NAME),
    TAVREL_CONSTANT(SQL_COLUMN_QUALIFIER_NAME),
    TAVREL_CONSTANT(SQL_COLUMN_LABEL),
    TAVREL_CONSTANT(SQL_COLATT_OPT_MAX),
    {"SQL_COLUMN_DRIVER_START", 1000},  // ODBC 2.x only: newer headers omit it
    TAVREL_CONSTANT(SQL_ATTR_READONLY),
    TAVREL_CONSTANT(SQL_ATTR_WRITE),
    TAVREL_CONSTANT(SQL_ATTR_READWRITE_UNKNOWN),
    TAVREL_CONSTANT(SQL_UNSEARCHABLE),
    TAVREL_CONSTANT(SQL_LIKE_ONLY),
    TAVREL_CONSTANT(SQL_ALL_EXCEPT_LIKE),
    TAVREL_CONSTANT(SQL_SEARCHABLE),
};

#undef TAVREL_CONSTANT

}  // namespace

// Callers have to test known rather than the result, because 0 is also the real value of
// SQL_SUCCESS and SQL_CLOSE. The name must not be null, as its first character is read straight
// away.
long lookupConstant(const char* name, bool& known) noexcept {
    known = false;
    // Every table name starts with S, so other names, the empty one included, skip the scan. An
    // entry with another initial would never be found.
    if (name[0] == 'S') {
        for (const NamedConstant& constant : kConstants) {
            // The match is whole and case-sensitive: "SQL_Drop" finds nothing.
            if (std::strcmp(name, constant.name) == 0) {
                known = true;
                return constant.value;
            }
        }
    }
    return 0;
}

}  // namespace tavrel
