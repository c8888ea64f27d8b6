// The list of the module's locks this thread holds.
#include "odbc/locks.h"

namespace tavrel {

namespace {

thread_local HeldLocks held;

}  // namespace

// Out of line, so that a caller keeps the address in a register: the
// compiler otherwise repeats the dynamic loader's look-up at each use.
__attribute__((noinline)) HeldLocks& heldLocks() noexcept { return held; }

namespace {

void track(HeldLocks& list, ModuleLock* lock) noexcept {
    if (list.count < HeldLocks::kMax)
        list.locks[list.count++] = lock;
    else
        ++list.untracked;
}

void untrack(HeldLocks& list, ModuleLock* lock) noexcept {
    // Usually the newest; a unique_lock may let an older one go first.
    for (int i = list.count - 1; i >= 0; --i) {
        if (list.locks[i] != lock) continue;
        for (int j = i; j + 1 < list.count; ++j)
            list.locks[j] = list.locks[j + 1];
        --list.count;
        return;
    }
    if (list.untracked > 0) --list.untracked;
}

}  // namespace

void ModuleLock::lock() noexcept {
    mutex_.lock();
    track(heldLocks(), this);
}

bool ModuleLock::try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
    track(heldLocks(), this);
    return true;
}

void ModuleLock::unlock() noexcept {
    untrack(heldLocks(), this);
    mutex_.unlock();
}

void releaseLocksAbove(HeldLocks& list, int mark) noexcept {
    if (mark < 0) mark = 0;
    while (list.count > mark) {
        ModuleLock* lock = list.locks[--list.count];
        lock->abandoned_ = true;
        lock->mutex_.unlock();
    }
}

}  // namespace tavrel
