// Failures of the object interface: the driver's diagnostic records with the
// name of the ODBC function that failed, or one record the module writes
// itself for an error it detects.
#pragma once

#include "odbc/diagnostics.h"

namespace tavrel::db {

// States of the errors the module detects itself.
namespace state {
constexpr const char* kCountField = "07002";
constexpr const char* kClosed = "08003";
constexpr const char* kLinkLost = "08S01";
constexpr const char* kGeneral = "HY000";
constexpr const char* kNullArgument = "HY009";
constexpr const char* kMemory = "HY001";
constexpr const char* kSequence = "HY010";
constexpr const char* kTruncated = "01004";
constexpr const char* kTimeout = "HYT00";
constexpr const char* kCharacter = "22018";
constexpr const char* kInTransaction = "25001";
// The server rolled the open transaction back; it stays ended until the
// script rolls back.
constexpr const char* kRolledBack = "40000";
// The link broke while a commit was on its way: whether it committed is
// not known (ODBC's "connection failure during transaction").
constexpr const char* kOutcomeUnknown = "08007";
}  // namespace state

constexpr const char* kClosedMessage = "connection is closed";
constexpr const char* kLostMessage = "the connection to the server was lost";
constexpr const char* kResultClosed = "result is closed";
constexpr const char* kEndedMessage = "the server rolled the transaction back";
constexpr const char* kOutcomeMessage =
    "the connection broke while the commit was on its way: whether the transaction committed "
    "is not known";
constexpr const char* kGivenUp =
    "the module gave up on it: a call outlived its time-out and the grace after it";

// Replaces `out` with one record of the module's own.
void moduleError(Diagnostics& out, const char* state, const char* message,
                 const char* call) noexcept;

// Puts a record of the module's own in front of what `out` holds (the
// last record goes when it is full).
void prependError(Diagnostics& out, const char* state, const char* message) noexcept;

// Replaces every occurrence of `secret` in the records' texts with "***".
void scrub(Diagnostics& out, const char* secret, std::size_t length) noexcept;

}  // namespace tavrel::db
