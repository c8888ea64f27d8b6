// Whether a session's server still answers, found out without waiting
// long.
#pragma once

#include "db/session.h"

namespace tavrel::db {

// Takes the record's lock. False at once for a session closed or known
// lost; false when the driver reports the link dead from what it holds
// (MariaDB's driver sees a link the server closed; psqlODBC only repeats a
// failure it met, SQLite's has no link); else runs SELECT 1 under a
// time-out of `seconds` (the watchdog cuts it and, past the grace, gives
// the connection up): true when the server answered, with rows or with
// an error of its own (PostgreSQL refuses statements in a failed
// transaction), false when the link broke or the time-out passed.
bool ping(const SessionRef& session, double seconds) noexcept;

}  // namespace tavrel::db
