// The attributes of an ODBC connection string, one by one: `key=value`
// pairs split at `;`, a value in braces running to its closing `}` (with
// `}}` standing for one `}` inside), as the driver manager reads them.
#pragma once

#include <cstddef>

namespace tavrel {

// Calls visit(key, keyLength, value, valueLength) for each attribute, in
// order; the key has its blanks trimmed, the value is as written: braces
// included, and a braced value ends at its closing brace (anything after
// it up to the `;` belongs to no attribute). Stops early when visit
// returns false.
template <typename Visit>
void forEachAttribute(const char* text, std::size_t size, Visit visit) noexcept {
    std::size_t at = 0;
    while (at < size) {
        while (at < size && (text[at] == ';' || text[at] == ' '))
            ++at;
        std::size_t keyStart = at;
        while (at < size && text[at] != '=' && text[at] != ';')
            ++at;
        std::size_t keyEnd = at;
        while (keyEnd > keyStart && text[keyEnd - 1] == ' ')
            --keyEnd;
        if (at >= size || text[at] != '=') continue;
        std::size_t valueStart = ++at;
        std::size_t valueEnd;
        if (at < size && text[at] == '{') {
            for (++at; at < size; ++at) {
                if (text[at] != '}') continue;
                if (at + 1 < size && text[at + 1] == '}') {
                    ++at;
                    continue;
                }
                ++at;
                break;
            }
            valueEnd = at;
            while (at < size && text[at] != ';')
                ++at;
        } else {
            while (at < size && text[at] != ';')
                ++at;
            valueEnd = at;
        }
        if (!visit(text + keyStart, keyEnd - keyStart, text + valueStart, valueEnd - valueStart))
            return;
    }
}

}  // namespace tavrel
