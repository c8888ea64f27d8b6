// The list of the module's locks this thread holds.
#include "connections/locks.h"

#include <csignal>

#include <pthread.h>

#include "frame/call.h"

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

// The mask the thread had before its signals were held back.
struct HeldSignals {
    bool held = false;
    sigset_t before;
};

thread_local HeldSignals signalsState;

// Every signal but those the kernel raises for a fault of the running code
// (their handlers must run where the fault is) and the profiling timer.
const sigset_t& asynchronous() noexcept {
    static const sigset_t set = [] {
        sigset_t s;
        sigfillset(&s);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPROF})
            sigdelset(&s, sig);
        return s;
    }();
    return set;
}

}  // namespace

void holdSignals() noexcept {
    if (signalsState.held) return;
    pthread_sigmask(SIG_BLOCK, &asynchronous(), &signalsState.before);
    signalsState.held = true;
}

void letSignalsThrough() noexcept {
    if (!signalsState.held) return;
    signalsState.held = false;
    // A pending signal's handler runs as this returns.
    pthread_sigmask(SIG_SETMASK, &signalsState.before, nullptr);
}

void deliverSignals() noexcept {
    if (!signalsState.held) return;
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    bool any = false;
    for (int sig = 1; sig < NSIG && !any; ++sig)
        any = sigismember(&pending, sig) == 1 && sigismember(&asynchronous(), sig) == 1;
    if (!any) return;
    sigset_t mask = signalsState.before;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    pthread_sigmask(SIG_BLOCK, &asynchronous(), nullptr);
}

void ModuleLock::lock() noexcept {
    holdSignals();
    mutex_.lock();
    track(this);
}

bool ModuleLock::try_lock() noexcept {
    holdSignals();
    if (!mutex_.try_lock()) {
        if (held.count == 0 && callsRunning == 0) letSignalsThrough();
        return false;
    }
    track(this);
    return true;
}

void ModuleLock::unlock() noexcept {
    untrack(this);
    mutex_.unlock();
    if (held.count == 0 && callsRunning == 0) letSignalsThrough();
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
