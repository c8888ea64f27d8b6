// Reading the diagnostic records of a failed ODBC call.
#include "odbc/diagnostics.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tavrel {

namespace {}  // namespace

DiagnosticRecord* Diagnostics::append() noexcept {
    if (static_cast<std::size_t>(count) >= kMaxRecords) return nullptr;
    try {
        if (records.size() <= static_cast<std::size_t>(count)) records.emplace_back();
    } catch (...) {
        return nullptr;
    }
    DiagnosticRecord& r = records[static_cast<std::size_t>(count++)];
    r.state[0] = '\0';
    r.native = 0;
    r.text.clear();
    return &r;
}

bool Diagnostics::assign(const Diagnostics& other) noexcept {
    if (&other == this) return true;
    clear();
    call = other.call;
    dropped = other.dropped;
    row = other.row;
    for (int i = 0; i < other.count; ++i) {
        const DiagnosticRecord& from = other.records[static_cast<std::size_t>(i)];
        DiagnosticRecord* to = append();
        if (to == nullptr) {
            dropped += static_cast<std::size_t>(other.count - i);
            return false;
        }
        std::memcpy(to->state, from.state, sizeof to->state);
        to->native = from.native;
        try {
            to->text = from.text;
        } catch (...) {
            to->text.clear();
            return false;
        }
    }
    return true;
}

void noDiagnosticText(const char* call, SQLRETURN rc, char (&out)[kTextSize]) noexcept {
    const char* name = call != nullptr && *call != '\0' ? call : "an ODBC call";
    if (rc == SQL_SUCCESS_WITH_INFO)
        std::snprintf(out, sizeof out,
                      "%s answered with information (return code 1) but left no diagnostic", name);
    else
        std::snprintf(out, sizeof out, "%s failed (return code %d) and left no diagnostic", name,
                      static_cast<int>(rc));
}

void readDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, const char* call, SQLRETURN rc,
                     Diagnostics& out) noexcept {
    out.clear();
    out.call = call;
    SQLSMALLINT type = SQL_HANDLE_STMT;
    SQLHANDLE handle = hstmt;
    if (handle == SQL_NULL_HANDLE) {
        type = SQL_HANDLE_DBC;
        handle = hdbc;
    }
    if (handle == SQL_NULL_HANDLE) {
        type = SQL_HANDLE_ENV;
        handle = henv;
    }
    // The first read of a record asks for as much as ODBC can hand out at
    // once: psqlODBC cuts a long message into records of the size the first
    // read asked for. Kept per thread; without memory for it, a small one.
    static thread_local std::vector<char> large;
    char small[kTextSize];
    try {
        if (large.empty()) large.resize(SHRT_MAX);
    } catch (...) {
    }
    char* buffer = large.empty() ? small : large.data();
    const auto room = static_cast<SQLSMALLINT>(large.empty() ? sizeof small : large.size());
    std::size_t bytes = 0;
    // Records are numbered from 1 and stay until the handle's next call;
    // past the bound they are only counted.
    for (SQLSMALLINT n = 1; handle != SQL_NULL_HANDLE && n < SHRT_MAX; ++n) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN got = SQLGetDiagRec(type, handle, n, state, &native,
                                      reinterpret_cast<SQLCHAR*>(buffer), room, &length);
        if (!succeeded(got)) break;
        const auto whole = static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0));
        DiagnosticRecord* record =
            out.dropped == 0 && bytes + whole <= Diagnostics::kMaxBytes ? out.append() : nullptr;
        if (record == nullptr) {
            ++out.dropped;  // and every later one: the kept records stay in order
            continue;
        }
        bytes += whole;
        std::memcpy(record->state, state, sizeof record->state - 1);
        record->state[sizeof record->state - 1] = '\0';
        record->native = native;
        const std::size_t kept = std::min(whole, static_cast<std::size_t>(room) - 1);
        try {
            if (whole > kept) {
                // Cut to the buffer: read again with room for all of it.
                record->text.resize(whole + 1);
                SQLSMALLINT again = 0;
                got = SQLGetDiagRec(
                    type, handle, n, state, &native,
                    reinterpret_cast<SQLCHAR*>(record->text.data()),
                    static_cast<SQLSMALLINT>(std::min<std::size_t>(whole + 1, SHRT_MAX)), &again);
                if (succeeded(got)) {
                    record->text.resize(
                        std::min(record->text.size() - 1,
                                 static_cast<std::size_t>(std::max<SQLSMALLINT>(again, 0))));
                    continue;
                }
            }
            record->text.assign(buffer, kept);
        } catch (...) {
            record->text.clear();  // no memory for the text: the state and number stand
        }
    }
    if (out.count == 0 && out.dropped == 0 && !succeeded(rc)) {
        DiagnosticRecord* record = out.append();
        if (record == nullptr) return;
        std::memcpy(record->state, "HY000", 6);
        char text[kTextSize];
        noDiagnosticText(call, rc, text);
        try {
            record->text = text;
        } catch (...) {
            record->text.clear();
        }
    }
}

}  // namespace tavrel
