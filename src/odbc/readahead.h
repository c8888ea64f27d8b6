// Fetching a result's next blocks of rows in a thread of its own while the
// caller works through the block it has. Through psqlODBC's cursor each
// FETCH waits for the server to make the rows; fetched ahead, that wait
// overlaps the script's own work, and memory stays bounded by the ring.
//
// The blocks form a ring in one buffer, each laid out as the first, so that
// one value of SQL_ATTR_ROW_BIND_OFFSET_PTR moves every bound column and
// indicator to the block the next fetch fills. The thread makes no call but
// SQLSetStmtAttr and SQLFetch on the statement, and none once it was asked
// to stop; the caller calls nothing on the statement while it runs.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "odbc/odbc.h"

namespace tavrel {

class ReadAhead {
public:
    struct Ring {
        SQLHSTMT hstmt = SQL_NULL_HSTMT;
        unsigned blocks = 0;        // in the ring
        std::size_t stride = 0;     // bytes from one block to the next
        SQLULEN rows = 0;           // rows per block
        SQLUSMALLINT* status = nullptr;  // blocks * rows
        SQLULEN* fetched = nullptr;      // blocks
        SQLULEN* offset = nullptr;       // what SQL_ATTR_ROW_BIND_OFFSET_PTR points to
    };

    ReadAhead() noexcept = default;
    ~ReadAhead() { finish(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Whether a thread fetching ahead can run beside the caller's: the
    // process may run on two CPUs or more (on one, the two only take turns).
    static bool worthwhile() noexcept;

    // Starts fetching into the blocks after `current`, which the caller
    // holds; false (nothing started) when no thread or memory can be had.
    bool start(const Ring& ring, unsigned current) noexcept;
    // Between start() and finish(): blocks may come from the thread.
    bool started() const noexcept { return started_; }

    // Hands back the block the caller held and waits for the next one in
    // the ring: true with the fetch's return code; false when the thread
    // stopped before fetching it (asked to, or after a fetch that did not
    // come back as a full block): finish(), then fetch in place.
    bool next(unsigned held, unsigned& block, SQLRETURN& rc) noexcept;

    // Asks the thread to stop after the fetch it is making and waits for
    // that: the statement is the caller's again. The blocks fetched stay,
    // for next() to hand out.
    void settle() noexcept {
        if (started_) settleStarted();
    }
    // settle(), then the thread is joined and the ring forgotten.
    void finish() noexcept;
    // A block other than `held` was fetched and not yet handed out.
    bool fetchedAfter(unsigned held) noexcept;

    // Stops and joins every thread fetching ahead in the process, waiting
    // for the fetches they are making: before a fork (a child must not
    // inherit a lock held by a thread it does not have, a driver's or one
    // a thread takes on its way out) and at exit.
    static void settleAll() noexcept;

private:
    enum class State : unsigned char { Free, Full, Held };
    static void* run(void* self) noexcept;
    void work() noexcept;
    void stopAndWait() noexcept;
    void stopAndJoin() noexcept;
    void settleStarted() noexcept;
    void link() noexcept;
    void unlink() noexcept;

    Ring ring_;
    unsigned first_ = 0;  // the block the thread fills first
    // Guarded by lock_: what each block holds, and the thread's state.
    std::mutex lock_;
    std::condition_variable changed_;
    std::unique_ptr<State[]> state_;
    std::unique_ptr<SQLRETURN[]> rc_;
    bool stopping_ = false;
    bool exited_ = false;
    // Whoever claims the join (the owner, or settleAll before a fork) joins
    // the thread; the other waits for joined_.
    bool joinClaimed_ = false;
    bool joined_ = false;
    bool started_ = false;
    pthread_t thread_{};
    pid_t owner_ = 0;
    // Every started one, for settleAll (guarded by the registry's lock).
    ReadAhead* prev_ = nullptr;
    ReadAhead* next_ = nullptr;
};

}  // namespace tavrel
