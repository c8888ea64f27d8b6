// Keeping prepared statements for their texts.
#include "db/cache.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <string_view>

namespace tavrel::db {

namespace {

std::size_t hashOf(const char* sql, std::size_t length) noexcept {
    return std::hash<std::string_view>{}(std::string_view(sql, length));
}

bool startsWith(const char* p, const char* end, const char* word) noexcept {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t k = 0; k < n; ++k)
        if ((p[k] | 0x20) != word[k]) return false;
    return p + n == end || !std::isalnum(static_cast<unsigned char>(p[n]));
}

}  // namespace

bool changesSchema(const char* sql, std::size_t length) noexcept {
    static const char* const kWords[] = {"alter",    "create",     "drop",   "rename",
                                         "truncate", "deallocate", "discard"};
    const char* end = sql + length;
    for (const char* p = sql; p < end;) {
        while (p < end && (std::isspace(static_cast<unsigned char>(*p)) || *p == '('))
            ++p;
        for (const char* word : kWords)
            if (startsWith(p, end, word)) return true;
        const void* next = std::memchr(p, ';', static_cast<std::size_t>(end - p));
        if (next == nullptr) break;
        p = static_cast<const char*>(next) + 1;
    }
    return false;
}

StatementRef StatementCache::take(const char* sql, std::size_t length) noexcept {
    if (entries_.empty()) return nullptr;
    const std::size_t hash = hashOf(sql, length);
    Entry* found = nullptr;
    for (Entry& e : entries_) {
        const Statement& st = *e.statement;
        if (e.hash != hash || st.text.size() != length ||
            std::memcmp(st.text.data(), sql, length) != 0)
            continue;
        if (st.dead || st.busy()) continue;
        // The most recent of the free ones: the one whose bindings last fit.
        if (found == nullptr || e.used > found->used) found = &e;
    }
    if (found == nullptr) return nullptr;
    found->used = ++clock_;
    return found->statement;
}

void StatementCache::keep(const StatementRef& st, StatementRef& out) noexcept {
    if (size_ == 0 || !st) return;
    try {
        entries_.push_back(Entry{st, hashOf(st->text.data(), st->text.size()), ++clock_});
    } catch (...) {
        return;  // not kept: it is only prepared again next time
    }
    if (entries_.size() <= size_) return;
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].used < entries_[oldest].used) oldest = i;
    // One still read by an open result lives on with it.
    out = std::move(entries_[oldest].statement);
    entries_[oldest] = std::move(entries_.back());
    entries_.pop_back();
}

}  // namespace tavrel::db
