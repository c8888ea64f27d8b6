// The thread that fetches a result's blocks ahead of the caller.
#include "odbc/readahead.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "odbc/link.h"

namespace tavrel {

namespace {

// The started ones, for settleAll. Never destroyed: the exit handler and a
// fork may come after static destructors.
struct Registry {
    std::mutex lock;
    ReadAhead* head = nullptr;
};
Lasting<Registry> registry;

// The flag makes this run once per process, so the handlers don't pile up with each start().
// settleAll is the handler that runs in the parent before the fork; parent and child get none
// afterwards.
void installHandlers() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(ReadAhead::settleAll, nullptr, nullptr);
        std::atexit(ReadAhead::settleAll);
    });
}

}  // namespace

bool ReadAhead::worthwhile() noexcept {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // When the affinity can't be read, for instance because the mask is too small for the machine,
    // the answer is yes.
    return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) >= 2;
}

bool ReadAhead::start(const Ring& ring, unsigned current) noexcept {
    // An earlier thread must be joined first: it still reads ring_ and state_, which are replaced
    // below.
    finish();
    if (ring.blocks < 2) return false;
    state_.reset(new (std::nothrow) State[ring.blocks]);
    rc_.reset(new (std::nothrow) SQLRETURN[ring.blocks]);
    if (!state_ || !rc_) {
        state_.reset();
        rc_.reset();
        return false;
    }
    for (unsigned b = 0; b < ring.blocks; ++b)
        state_[b] = b == current ? State::Held : State::Free;
    ring_ = ring;
    // The fill order wraps: with 4 blocks and block 3 held, the thread begins at 0.
    first_ = (current + 1) % ring.blocks;
    stopping_ = exited_ = joinClaimed_ = joined_ = false;
    installHandlers();
    owner_ = getpid();
    // Linked before the thread exists, so that a fork from another thread can't miss one that is
    // just starting.
    link();
    // The thread takes no signal: Perl's handlers run on Perl's threads.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked around pthread_create and
    // the caller's mask is put back after it.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    started_ = pthread_create(&thread_, nullptr, run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started_) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            exited_ = true;  // a fork's settleAll may wait for it already
            changed_.notify_all();
        }
        unlink();
        state_.reset();
        rc_.reset();
    }
    return started_;
}

void* ReadAhead::run(void* self) noexcept {
    static_cast<ReadAhead*>(self)->work();
    return nullptr;
}

void ReadAhead::work() noexcept {
    const Ring& r = ring_;
    std::unique_lock<std::mutex> held(lock_);
    for (unsigned b = first_;; b = (b + 1) % r.blocks) {
        changed_.wait(held, [&] { return stopping_ || state_[b] == State::Free; });
        if (stopping_) break;
        // The lock is not held during driver calls, so next() can take a full block while a slow
        // fetch runs. The block stays Free meanwhile, and next() waits for it.
        held.unlock();
        *r.offset = static_cast<SQLULEN>(b) * r.stride;
        r.fetched[b] = 0;
        SQLRETURN rc = SQL_ERROR;
        const bool pointed =
            succeeded(SQLSetStmtAttr(r.hstmt, SQL_ATTR_ROW_STATUS_PTR, r.status + b * r.rows, 0)) &&
            succeeded(SQLSetStmtAttr(r.hstmt, SQL_ATTR_ROWS_FETCHED_PTR, r.fetched + b, 0));
        if (pointed) rc = SQLFetch(r.hstmt);
        held.lock();
        if (!pointed) break;  // the caller fetches this block itself
        // A short or failed fetch is marked Full too, so that next() delivers its code. With 100
        // rows per block and 37 fetched, the caller gets those 37, and the call after that returns
        // false.
        rc_[b] = rc;
        state_[b] = State::Full;
        changed_.notify_all();
        // Anything but a full block ends it: the end, a short block, a
        // failure or information the caller reads from the statement.
        if (rc != SQL_SUCCESS || r.fetched[b] != r.rows) break;
    }
    exited_ = true;
    changed_.notify_all();
}

bool ReadAhead::next(unsigned held, unsigned& block, SQLRETURN& rc) noexcept {
    if (!started_) return false;
    const unsigned b = (held + 1) % ring_.blocks;
    std::unique_lock<std::mutex> guard(lock_);
    // Given back before the wait: in a ring of two, the thread can go on only once this block is
    // free.
    state_[held] = State::Free;
    changed_.notify_all();
    changed_.wait(guard, [&] { return state_[b] == State::Full || exited_; });
    if (state_[b] != State::Full) {
        // The block is still intact and can be taken back: the thread fills in ring order and
        // would have had to fill b before reaching this one.
        state_[held] = State::Held;
        return false;
    }
    state_[b] = State::Held;
    block = b;
    rc = rc_[b];
    return true;
}

void ReadAhead::stopAndWait() noexcept {
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return exited_; });
}

void ReadAhead::stopAndJoin() noexcept {
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return exited_; });
    // A thread may be joined only once. The lock is dropped for the join so that a second caller
    // can get in and wait for joined_; a later one finds it set and returns at once.
    if (joinClaimed_) {
        changed_.wait(guard, [&] { return joined_; });
        return;
    }
    joinClaimed_ = true;
    guard.unlock();
    pthread_join(thread_, nullptr);
    guard.lock();
    joined_ = true;
    changed_.notify_all();
}

void ReadAhead::settleStarted() noexcept {
    // In a forked child the thread is the parent's: nothing runs here.
    if (owner_ == getpid()) stopAndWait();
}

void ReadAhead::finish() noexcept {
    if (started_ && owner_ == getpid()) {
        stopAndJoin();
        // settleAll keeps the registry's lock for its whole walk, so once this returns it no
        // longer uses this object, which may then be destroyed.
        unlink();
    }
    started_ = false;
    state_.reset();
    rc_.reset();
}

bool ReadAhead::fetchedAfter(unsigned held) noexcept {
    if (!started_) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned b = 0; b < ring_.blocks; ++b)
        if (b != held && state_[b] == State::Full) return true;
    return false;
}

void ReadAhead::settleAll() noexcept {
    Registry& reg = registry.get();
    std::lock_guard<std::mutex> held(reg.lock);
    // Joining under the registry's lock can't deadlock with the threads, as work() takes only
    // lock_. The objects stay linked and started, and next() still hands out their full blocks.
    for (ReadAhead* a = reg.head; a != nullptr; a = a->next_)
        if (a->owner_ == getpid()) a->stopAndJoin();
}

void ReadAhead::link() noexcept {
    Registry& reg = registry.get();
    std::lock_guard<std::mutex> held(reg.lock);
    prev_ = nullptr;
    next_ = reg.head;
    if (reg.head != nullptr) reg.head->prev_ = this;
    reg.head = this;
}

// Does nothing to the list when this object is not in it: both links are null and the head is
// another.
void ReadAhead::unlink() noexcept {
    Registry& reg = registry.get();
    std::lock_guard<std::mutex> held(reg.lock);
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else if (reg.head == this)
        reg.head = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

}  // namespace tavrel
