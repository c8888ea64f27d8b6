// Errors of the object interface.
#include "db/error.h"

#include <cstring>

#include "connections/connection.h"

namespace tavrel::db {

void moduleError(Diagnostics& out, const char* state, const char* message,
                 const char* call) noexcept {
    out.clear();
    out.call = call;
    DiagnosticRecord& r = out.records[0];
    copyText(r.state, state);
    copyText(r.text, message);
    r.native = 0;
    out.count = 1;
}

void prependError(Diagnostics& out, const char* state, const char* message) noexcept {
    int keep = out.count < Diagnostics::kCapacity ? out.count : Diagnostics::kCapacity - 1;
    for (int i = keep; i > 0; --i)
        out.records[i] = out.records[i - 1];
    copyText(out.records[0].state, state);
    copyText(out.records[0].text, message);
    out.records[0].native = 0;
    out.count = keep + 1;
}

void scrub(Diagnostics& out, const char* secret, std::size_t length) noexcept {
    if (length == 0) return;
    for (int i = 0; i < out.count; ++i) {
        char* text = out.records[i].text;
        char result[kTextSize];
        std::size_t used = 0;
        std::size_t size = strnlen(text, kTextSize - 1);
        for (std::size_t at = 0; at < size && used < kTextSize - 1;) {
            if (size - at >= length && std::memcmp(text + at, secret, length) == 0) {
                for (const char* mask = "***"; *mask != '\0' && used < kTextSize - 1; ++mask)
                    result[used++] = *mask;
                at += length;
            } else {
                result[used++] = text[at++];
            }
        }
        result[used] = '\0';
        std::memcpy(text, result, used + 1);
    }
}

}  // namespace tavrel::db
