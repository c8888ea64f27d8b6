// The rows of a result as Perl values: one emitter for every shape
// Tavrel::DB::Result hands them out in (an array or a hash per row, every
// row at once, the scalars bound with bind), and what a result keeps for it
// between calls.
#pragma once

#include <cstddef>

#include "db/statement.h"

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>

namespace tavrel {

// What a Tavrel::DB::Result keeps between calls for its rows; every Perl
// value is a counted reference or null.
struct RowState {
    AV* bound = nullptr;     // the scalars fetch writes
    AV* lastRow = nullptr;   // the array the last array call handed out
    HV* lastHash = nullptr;  // the hash the last hash call made
    // The keys of hash rows, one per column of the current result set: a
    // shared key scalar (its hash computed once), or null for a name the
    // session decodes as characters.
    AV* keys = nullptr;
    // For filling lastHash again: the value slot of each column (filled
    // again before each use, so the model's layout borrows it), and how
    // many keys the columns make (0: not known yet).
    SV*** slots = nullptr;
    std::size_t distinct = 0;
    // Where the keys of a hash are, in the order a walk over its buckets
    // meets them: the text address of each entry's key and its value slot,
    // and for each column the place of its key in that order. While a hash
    // keeps exactly those keys in that layout, one walk finds every value
    // slot without looking a key up.
    struct KeyPlace {
        const char* key;
        SV** slot;
    };
    struct KeyLayout {
        KeyPlace* order = nullptr;
        std::size_t* place = nullptr;
        std::size_t count = 0;
        bool known = false;
        void forget() noexcept;
    };
    // lastHash's layout when it was last checked whole; not known while a
    // key is not one of the shared keys.
    KeyLayout reused;
    // For every row at once: a hash of the module's own, never handed out,
    // keyed as a row is, every value the immortal undef, which each row's
    // hash is copied from (null until the first such row).
    HV* model = nullptr;
    // The model's layout, which newHVhv copies bucket by bucket.
    KeyLayout copied;

    void release(pTHX) noexcept;
    // The result moved to its next result set: its columns may differ.
    void forgetColumns(pTHX) noexcept;
};

// Reads the rows of a result and makes them Perl values. Every value goes
// through one place (fill), in column order, with the one rule of how a
// value becomes a scalar. For the caller holding the session's lock, with
// the result current; each reading answers 1 (a row), 0 (no more rows) or
// -1 (failure: the session's failure is set).
class RowEmitter {
public:
    RowEmitter(pTHX_ db::Statement& st, RowState& state) noexcept;

    // The next row as an array reference (new, not yet mortal). The array
    // handed out last is filled again in place when no one else can see
    // it; else a new one is made and kept for the next call, and the one it
    // replaces is set in `dropped`, for the caller to let go of after the
    // lock (blessed or tied, it may run Perl code as it goes).
    int array(SV*& row, SV*& dropped) noexcept;
    // The next row as a hash reference (not yet mortal), keyed by column
    // name (a later column of the same name wins). As with array, the hash
    // handed out last is filled again when no one else can see it; else the
    // one it replaces is set in `dropped`.
    int hash(SV*& row, SV*& dropped) noexcept;
    // The next row into `targets`, one scalar per column (the bound ones,
    // which the caller checked); their set magic is the caller's to run,
    // after the lock.
    int bound(AV* targets) noexcept;
    // Every row left, each a new array (or hash) reference, appended to
    // `into`, an array the module made.
    int all(bool hashes, AV* into) noexcept;

private:
    template <typename Slot, typename Place>
    bool fill(Slot slot, Place place) noexcept;
    template <typename Place>
    bool fillNew(Place place) noexcept;
    AV* newArrayRow() noexcept;
    HV* newHashRow() noexcept;
    bool readHashRow(HV* hv) noexcept;
    bool store(HV* hv, SV** key, std::size_t i, SV* value) noexcept;
    SV** slotOf(HV* hv, SV** key, std::size_t i) noexcept;
    bool reusableHash(HV* hv) noexcept;
    bool sameLayout(RowState::KeyLayout& layout, HV* hv, bool plain) noexcept;
    void noteLayout(RowState::KeyLayout& layout, HV* hv, SV*** slots, SV** pinned) noexcept;
    AV* keys() noexcept;
    HV* model() noexcept;
    bool readCopiedRow(HV* hv) noexcept;

    PerlInterpreter* perl_;
    db::Statement& st_;
    RowState& state_;
    const std::vector<db::Column>& columns_;
    const bool decode_;
};

}  // namespace tavrel
