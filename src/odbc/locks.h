// The module's locks, and which of them this thread holds.
//
// A die (from an unsafe signal handler's Perl code, which runs in the middle
// of whatever the thread was doing) unwinds with longjmp, past every C++
// destructor on the way: a lock guard on the stack is never released by
// it. Each lock the module takes is therefore counted in a list of this
// thread's own, and the calling frame releases whatever a call left held
// when the call ends, however it ends.
#pragma once

#include <mutex>

namespace tavrel {

struct HeldLocks;

// What every later call on a connection answers after a call on it was left
// by a die half way (from a signal handler): the driver's state is unknown.
constexpr const char* kAbandoned =
    "an earlier call on this connection was left by a die while it worked; "
    "the connection's state is unknown: disconnect it";

class ModuleLock {
public:
    // A BasicLockable, so that std::lock_guard and std::unique_lock work
    // with it as with a std::mutex.
    void lock() noexcept;
    void unlock() noexcept;
    bool try_lock() noexcept;

    // Set, under the lock, when a call was left by a die while it held the
    // lock: what the lock guards was left half way (for a connection's
    // record, the driver's state is unknown). It stays set.
    bool abandoned() const noexcept { return abandoned_; }

private:
    friend void releaseLocksAbove(HeldLocks& list, int mark) noexcept;
    std::mutex mutex_;
    bool abandoned_ = false;
};

// The module's locks this thread holds, oldest first. A thread holds at
// most a handful at once (a connection's, the list's or the driver loading
// lock, connection 0's): calls are refused while any is held, so they never
// nest.
struct HeldLocks {
    static constexpr int kMax = 16;
    ModuleLock* locks[kMax] = {};
    int count = 0;
    int untracked = 0;  // past the room: never expected

    // More than none when the thread runs code that interrupted one of the
    // module's operations inside its locked part (a signal handler).
    int held() const noexcept { return count + untracked; }
};

// This thread's list. Its address stays for the thread's life, so the frame
// keeps it rather than look the thread-local up again on every call.
HeldLocks& heldLocks() noexcept;
// Releases, newest first, every lock this thread took beyond the first
// `mark` it held, and marks each abandoned: for the frame, when a call was
// left without releasing them.
void releaseLocksAbove(HeldLocks& list, int mark) noexcept;

}  // namespace tavrel
