// Keeping prepared statements for their texts.
#include "db/cache.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace tavrel::db {

namespace {

std::size_t hashOf(const char* sql, std::size_t length) noexcept {
    return std::hash<std::string_view>{}(std::string_view(sql, length));
}

}  // namespace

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
