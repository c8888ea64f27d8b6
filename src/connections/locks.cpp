// The list of the module's locks this thread holds.
#include "connections/locks.h"

namespace tavrel {

namespace {

// A thread holds at most a handful at once (a connection's, the list's or
// the driver loading lock, connection 0's): calls are refused while any is
// held, so they never nest.
constexpr int kMaxHeld = 16;

struct HeldLocks {
    ModuleLock* locks[kMaxHeld] = {};
    int count = 0;
    int untracked = 0;  // past the room: never expected
};

thread_local HeldLocks held;

void track(ModuleLock* lock) noexcept {
    if (held.count < kMaxHeld)
        held.locks[held.count++] = lock;
    else
        ++held.untracked;
}

void untrack(ModuleLock* lock) noexcept {
    // Usually the newest; a unique_lock may let an older one go first.
    for (int i = held.count - 1; i >= 0; --i) {
        if (held.locks[i] != lock) continue;
        for (int j = i; j + 1 < held.count; ++j)
            held.locks[j] = held.locks[j + 1];
        --held.count;
        return;
    }
    if (held.untracked > 0) --held.untracked;
}

}  // namespace

void ModuleLock::lock() noexcept {
    mutex_.lock();
    track(this);
}

bool ModuleLock::try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
    track(this);
    return true;
}

void ModuleLock::unlock() noexcept {
    untrack(this);
    mutex_.unlock();
}

int locksHeld() noexcept { return held.count + held.untracked; }

void releaseLocksAbove(int mark) noexcept {
    if (mark < 0) mark = 0;
    while (held.count > mark) {
        ModuleLock* lock = held.locks[--held.count];
        lock->abandoned_ = true;
        lock->mutex_.unlock();
    }
}

}  // namespace tavrel
