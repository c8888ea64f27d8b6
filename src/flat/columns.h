// Reading the columns of a connection's current result set.
#pragma once

#include "flat/connection.h"

namespace tavrel {

// Reads the name of a result column; a name the driver cannot give reads as
// "". Longer names arrive cut to 1023 characters.
inline const char* readColumnName(SQLHSTMT hstmt, SQLUSMALLINT column, char (&name)[kTextSize]) {
    name[0] = '\0';
    SQLSMALLINT length = 0;
    SQLLEN unused = 0;
    SQLColAttributes(hstmt, column, SQL_COLUMN_NAME, name, static_cast<SQLSMALLINT>(sizeof name),
                     &length, &unused);
    name[sizeof name - 1] = '\0';
    return name;
}

// Stores the column count of the statement's result; the count stays as it
// was when the driver does not report one.
inline void readColumnCount(ODBCConnection& rec) {
    SQLSMALLINT columns = static_cast<SQLSMALLINT>(rec.numCols);
    SQLNumResultCols(rec.hstmt.get(), &columns);
    rec.numCols = columns;
}

}  // namespace tavrel
