// The statements `query` and `do` prepared on one connection, kept to run
// the same text again without preparing it: bounded, the least recently
// used one goes first. A statement whose result is still open is never
// handed out a second time.
#pragma once

#include <cstddef>
#include <vector>

#include "db/statement.h"

namespace tavrel::db {

class StatementCache {
public:
    static constexpr std::size_t kDefaultSize = 32;

    explicit StatementCache(std::size_t size) noexcept : size_(size) {}
    std::size_t size() const noexcept { return size_; }

    // For the caller holding the record's lock. A free statement prepared
    // from this text, now the most recently used; null when there is none.
    StatementRef take(const char* sql, std::size_t length) noexcept;
    // Keeps a statement just prepared from its text. One pushed out goes to
    // `out`: the caller lets go of it after the lock (a statement's end
    // takes the lock).
    void keep(const StatementRef& st, StatementRef& out) noexcept;
    // Lets go of every statement kept; for a caller not holding the lock.
    void clear() noexcept { entries_.clear(); }

private:
    struct Entry {
        StatementRef statement;
        std::size_t hash = 0;
        unsigned long long used = 0;
    };
    std::size_t size_;
    std::vector<Entry> entries_;
    unsigned long long clock_ = 0;
};

}  // namespace tavrel::db
