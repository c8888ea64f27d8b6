// The process's one watchdog thread, its cancellers, and the shutting down
// of the socket a stuck call waits on.
#include "odbc/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace tavrel {

namespace {

thread_local pid_t ownTid = 0;

pid_t currentTid() noexcept {
    if (ownTid == 0) ownTid = static_cast<pid_t>(syscall(SYS_gettid));
    return ownTid;
}

// How often a given-up call's sockets are looked at again: the driver may
// wait on another one (a second address, a reconnect).
constexpr std::chrono::milliseconds kRetry{200};

// What /proc says the thread is blocked in: "nr arg0 ... arg5 sp pc".
bool readSyscall(pid_t tid, char (&line)[256]) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) return false;
    line[n] = '\0';
    return true;
}

// The file descriptors a blocked system call waits on (at most `room`).
int waitedFds(const char* line, int (&fds)[16]) noexcept {
    char* end = nullptr;
    long nr = std::strtol(line, &end, 10);
    if (end == line) return 0;  // "running"
    unsigned long long args[6] = {};
    const char* at = end;
    for (auto& arg : args) {
        arg = std::strtoull(at, &end, 16);
        if (end == at) return 0;
        at = end;
    }
    switch (nr) {
#ifdef SYS_poll
        case SYS_poll:
#endif
        case SYS_ppoll: {
            // The array is in this process: read it without trusting it.
            struct pollfd polled[16];
            std::size_t count = args[1] < 16 ? static_cast<std::size_t>(args[1]) : 16;
            struct iovec local = {polled, count * sizeof(struct pollfd)};
            struct iovec remote = {reinterpret_cast<void*>(args[0]), local.iov_len};
            ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (got != static_cast<ssize_t>(local.iov_len)) return 0;
            for (std::size_t i = 0; i < count; ++i)
                fds[i] = polled[i].fd;
            return static_cast<int>(count);
        }
        case SYS_read:
        case SYS_write:
        case SYS_recvfrom:
        case SYS_recvmsg:
        case SYS_sendto:
        case SYS_sendmsg:
        case SYS_connect: fds[0] = static_cast<int>(args[0]); return 1;
        default: return 0;
    }
}

// Shuts down the sockets thread `tid` waits on; true when one was. The
// call is read again after the check, so that a descriptor the thread let
// go of meanwhile (and that now names something else) is left alone.
bool shutDownWait(pid_t tid) noexcept {
    if (tid == 0) return false;
    char first[256];
    char again[256];
    if (!readSyscall(tid, first)) return false;
    int fds[16];
    int count = waitedFds(first, fds);
    bool sockets[16] = {};
    bool any = false;
    for (int i = 0; i < count; ++i) {
        struct stat st;
        sockets[i] = fds[i] >= 0 && fstat(fds[i], &st) == 0 && S_ISSOCK(st.st_mode);
        any = any || sockets[i];
    }
    if (!any || !readSyscall(tid, again) || std::strcmp(first, again) != 0) return false;
    bool shut = false;
    for (int i = 0; i < count; ++i)
        if (sockets[i] && shutdown(fds[i], SHUT_RDWR) == 0) shut = true;
    return shut;
}

// Starts `run(arg)` on a detached thread that takes no signal (Perl's
// handlers must run on Perl's threads); false when no thread can be made.
// Nothing is allocated for it: what it works on stays reachable from the
// watchdog, also for a leak check of a process that ends while it runs.
bool startQuietThread(void* (*run)(void*), void* arg) noexcept {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attr, run, arg) == 0;
        pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

}  // namespace

class Watchdog {
public:
    // The process's watchdog; a forked child makes its own (the parent's
    // thread is not there), leaving the copy of the parent's alone.
    static Watchdog* get() noexcept;

    void arm(Watch& w) noexcept;
    void disarm(Watch& w) noexcept;

private:
    void run() noexcept;
    // Starts the cancel; a job that could not start is handed back, to be
    // let go of outside the lock (its last owner may take other locks).
    std::shared_ptr<CancelJob> fire(Watch& w) noexcept;
    static void* watch(void* dog) noexcept;
    friend int cancelsInFlight(const std::atomic<int>& count) noexcept;
    static void* cancel(void* job) noexcept;

    std::mutex lock_;
    std::condition_variable wake_;     // the watchdog's
    std::condition_variable settled_;  // a cancel returned
    Watch* head_ = nullptr;
    Clock::time_point wakeAt_ = Clock::time_point::max();
    bool started_ = false;
    bool running_ = false;
    // Cancels whose thread runs, each held here until it ends.
    CancelJob* live_ = nullptr;

public:
    Watchdog* older = nullptr;  // in a forked child: the parent's, left alone
};

namespace {

std::atomic<Watchdog*> instance{nullptr};
std::mutex makeLock;
// The parent's watchdog in a forked child: left alone, still reachable.
Watchdog* inheritedDog = nullptr;

void forked() noexcept {
    // Only the forking thread goes on: no watchdog, locks as they were.
    Watchdog* parent = instance.exchange(nullptr);
    if (parent != nullptr) {
        parent->older = inheritedDog;
        inheritedDog = parent;
    }
    new (&makeLock) std::mutex;
    ownTid = 0;
}

}  // namespace

Watchdog* Watchdog::get() noexcept {
    Watchdog* dog = instance.load(std::memory_order_acquire);
    if (dog != nullptr) return dog;
    std::lock_guard<std::mutex> held(makeLock);
    dog = instance.load();
    if (dog != nullptr) return dog;
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, forked); });
    // Never freed: a thread of its own may run until the process ends.
    dog = new (std::nothrow) Watchdog;
    instance.store(dog, std::memory_order_release);
    return dog;
}

int cancelsInFlight(const std::atomic<int>& count) noexcept {
    // Counted under the watchdog's lock, where cancels start and end.
    Watchdog* dog = instance.load(std::memory_order_acquire);
    if (dog == nullptr) return count.load();
    std::lock_guard<std::mutex> held(dog->lock_);
    return count.load();
}

void Watchdog::arm(Watch& w) noexcept {
    std::lock_guard<std::mutex> held(lock_);
    if (!started_) {
        started_ = true;
        running_ = startQuietThread(watch, this);
    }
    w.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &w;
    head_ = &w;
    w.armed_ = true;
    // Woken only for a deadline earlier than the one it sleeps to: calls
    // that end in time cost it nothing.
    if (running_ && w.deadline_ < wakeAt_) {
        wakeAt_ = w.deadline_;
        wake_.notify_one();
    }
}

void Watchdog::disarm(Watch& w) noexcept {
    std::unique_lock<std::mutex> held(lock_);
    w.returned_ = true;
    // The deadline passed during the call though this thread has not got
    // to it yet (a loaded machine, valgrind's one thread at a time): the
    // call met the time-out all the same, and a driver that enforces the
    // time-out it was given (psqlODBC's statement_timeout) may have ended
    // it first, its failure then being that time-out.
    if (!w.fired && Clock::now() >= w.deadline_) w.fired = true;
    if (w.job_ && !w.job_->done) {
        // Its socket is shut down at the give-up time; beyond one more
        // grace the cancel is left to finish on its own.
        settled_.wait_until(held, w.giveUp_ + kGrace, [&] { return w.job_->done; });
        w.cancelStuck = !w.job_->done;
    }
    if (w.prev_ != nullptr) w.prev_->next_ = w.next_;
    if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
    if (head_ == &w) head_ = w.next_;
    w.prev_ = w.next_ = nullptr;
    w.armed_ = false;
}

std::shared_ptr<CancelJob> Watchdog::fire(Watch& w) noexcept {
    std::shared_ptr<CancelJob> job;
    try {
        job = std::make_shared<CancelJob>();
    } catch (...) {
        return nullptr;  // no cancel: the give-up still comes
    }
    job->hstmt = w.hstmt_;
    job->dog = this;
    job->keep = w.keep_(w.owner_, job->inFlight);
    if (!job->keep) return job;
    job->keeping = job->keep.get();  // nothing keeps the handle: no cancel
    if (job->inFlight != nullptr) ++*job->inFlight;
    job->self = job;
    job->nextLive = live_;
    live_ = job.get();
    if (!startQuietThread(cancel, job.get())) {
        live_ = job->nextLive;
        job->self.reset();
        if (job->inFlight != nullptr) --*job->inFlight;
        return job;
    }
    w.job_ = std::move(job);
    return nullptr;
}

void* Watchdog::watch(void* dog) noexcept {
    static_cast<Watchdog*>(dog)->run();
    return nullptr;
}

void* Watchdog::cancel(void* raw) noexcept {
    auto* job = static_cast<CancelJob*>(raw);
    Watchdog* dog = job->dog;
    {
        std::lock_guard<std::mutex> held(dog->lock_);
        job->tid = currentTid();
    }
    SQLCancel(job->hstmt);
    {
        std::lock_guard<std::mutex> held(dog->lock_);
        if (job->inFlight != nullptr) --*job->inFlight;
        job->done = true;
    }
    dog->settled_.notify_all();
    // The last owner may be this thread: the statement, even its
    // connection, then goes here. The job stays listed meanwhile, so that
    // what it held is never owned by this thread's stack alone.
    job->keep.reset();
    std::lock_guard<std::mutex> held(dog->lock_);
    for (CancelJob** at = &dog->live_; *at != nullptr; at = &(*at)->nextLive) {
        if (*at == job) {
            *at = job->nextLive;
            break;
        }
    }
    job->self.reset();  // frees it unless the watch still holds it
    return nullptr;
}

void Watchdog::run() noexcept {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        std::shared_ptr<CancelJob> unstarted;
        for (Watch* w = head_; w != nullptr && !unstarted; w = w->next_) {
            if (!w->fired && now >= w->deadline_) {
                w->fired = true;
                if (w->hstmt_ != nullptr && w->keep_ != nullptr && !w->returned_)
                    unstarted = fire(*w);
            }
            if (!w->fired) {
                next = std::min(next, w->deadline_);
                continue;
            }
            if (now >= w->giveUp_ && now >= w->nextTry_) {
                if (!w->returned_ && shutDownWait(w->tid_)) w->gaveUp = true;
                if (w->job_ && !w->job_->done) shutDownWait(w->job_->tid);
                w->nextTry_ = now + kRetry;
            }
            bool waiting = !w->returned_ || (w->job_ && !w->job_->done);
            if (waiting) next = std::min(next, std::max(w->giveUp_, w->nextTry_));
        }
        if (unstarted) {
            held.unlock();
            unstarted.reset();
            held.lock();
            continue;
        }
        wakeAt_ = next;
        if (next == Clock::time_point::max())
            wake_.wait(held);
        else
            wake_.wait_until(held, next);
    }
}

namespace {

Clock::time_point after(Clock::time_point from, double seconds) noexcept {
    return from +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

Watch::Watch(double seconds, SQLHSTMT hstmt, KeepAlive keep, void* owner) noexcept
    : hstmt_(hstmt), keep_(keep), owner_(owner) {
    if (!(seconds > 0) || seconds > kLongestWatch) return;
    auto now = Clock::now();
    deadline_ = after(now, seconds);
    giveUp_ = deadline_ + kGrace;
    arm();
}

Watch::Watch(double seconds) noexcept {
    if (!(seconds > 0) || seconds > kLongestWatch) return;
    deadline_ = after(Clock::now(), seconds) + kGrace;
    giveUp_ = deadline_;
    arm();
}

void Watch::arm() noexcept {
    Watchdog* dog = Watchdog::get();
    if (dog == nullptr) return;
    tid_ = currentTid();
    dog->arm(*this);
}

void Watch::disarm() noexcept {
    if (!armed_) return;
    Watchdog* dog = Watchdog::get();
    if (dog != nullptr) dog->disarm(*this);
}

}  // namespace tavrel
