// The script operations, each a plain function over its arguments and its
// result list. The frame registers them in the order of its table.
#pragma once

#include "flat/call.h"

namespace tavrel {

// Connections and errors: src/flat/errors.cpp.
void ODBCGetError(const Args& args, Results& out);
void ODBCCleanError(const Args& args, Results& out);

// Connecting: src/flat/connect.cpp.
void ODBCConnect(const Args& args, Results& out);
void ODBCDisconnect(const Args& args, Results& out);
void ODBCGetConnections(const Args& args, Results& out);
void ODBCGetDSN(const Args& args, Results& out);

// Statements: src/flat/execute.cpp.
void ODBCExecute(const Args& args, Results& out);
void ODBCGetStmtCloseType(const Args& args, Results& out);
void ODBCSetStmtCloseType(const Args& args, Results& out);

// Rows: src/flat/fetch.cpp.
void ODBCFetch(const Args& args, Results& out);
void ODBCGetMaxBufSize(const Args& args, Results& out);
void ODBCSetMaxBufSize(const Args& args, Results& out);

// Result metadata: src/flat/metadata.cpp.
void ODBCColAttributes(const Args& args, Results& out);
void ODBCRowCount(const Args& args, Results& out);

// Catalog and enumeration: src/flat/catalog.cpp.
void ODBCTableList(const Args& args, Results& out);
void ODBCDataSources(const Args& args, Results& out);
void ODBCDrivers(const Args& args, Results& out);

// Module information and constants: src/flat/info.cpp, src/flat/constants.cpp.
void Info(const Args& args, Results& out);
// Value of an ODBC constant by its exact name; known is false (and the
// value 0) for a name the table does not hold.
long lookupConstant(const char* name, bool& known) noexcept;

}  // namespace tavrel
