// Errors of the object interface.
#include "db/error.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "odbc/odbc.h"

namespace tavrel::db {

namespace {

void setRecord(DiagnosticRecord& r, const char* state, const char* message) noexcept {
    copyText(r.state, state);
    r.native = 0;
    try {
        r.text.assign(message, strnlen(message, kTextSize - 1));
    } catch (...) {
        r.text.clear();  // no memory: the state stands alone
    }
}

}  // namespace

void moduleError(Diagnostics& out, const char* state, const char* message,
                 const char* call) noexcept {
    out.clear();
    out.call = call;
    DiagnosticRecord* r = out.append();
    if (r != nullptr) setRecord(*r, state, message);
}

void prependError(Diagnostics& out, const char* state, const char* message) noexcept {
    if (out.append() == nullptr) {
        if (out.count == 0) return;  // no memory for the one record
        ++out.dropped;               // full: the last record goes
    }
    auto first = out.records.begin();
    auto end = first + out.count;
    std::rotate(first, end - 1, end);  // the last (new or dropped) goes in front
    setRecord(*first, state, message);
}

void scrub(Diagnostics& out, const char* secret, std::size_t length) noexcept {
    if (length == 0) return;
    const std::string_view hidden(secret, length);
    for (int i = 0; i < out.count; ++i) {
        std::string& text = out.records[static_cast<std::size_t>(i)].text;
        if (text.find(hidden) == std::string::npos) continue;
        try {
            std::string masked;
            masked.reserve(text.size());
            std::size_t at = 0;
            for (std::size_t found; (found = text.find(hidden, at)) != std::string::npos;
                 at = found + length)
                masked.append(text, at, found - at).append("***");
            masked.append(text, at, std::string::npos);
            text.swap(masked);
        } catch (...) {
            text.assign(3, '*');  // never the secret: no text rather than it
        }
    }
}

}  // namespace tavrel::db
