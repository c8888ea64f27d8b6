// Deadlines of the calls that may wait on a server: one long-lived thread
// per process watches them all. At a statement's deadline it has the
// statement cancelled (SQLCancel, on a short-lived thread of its own, so
// that a cancel that waits on the server holds nothing up); if the call
// still runs `kGrace` later, or a connect runs past its deadline, the
// connection is given up: the socket the calling thread waits on is shut
// down (never closed: the driver still owns it), so the driver's wait ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "odbc/odbc.h"

namespace tavrel {

using Clock = std::chrono::steady_clock;

// How long a cancelled call may take to end before its connection is
// given up, and how long a connect may run past its login time-out.
constexpr std::chrono::milliseconds kGrace{1000};

// A cancel handed to its own thread; shared by that thread and the watch,
// and holding what the cancelled handle needs until the driver returns.
class Watchdog;

struct CancelJob {
    SQLHSTMT hstmt = nullptr;
    Watchdog* dog = nullptr;
    std::shared_ptr<void> keep;            // keeps the statement and its connection
    std::atomic<int>* inFlight = nullptr;  // counts cancels inside the driver
    pid_t tid = 0;                         // the cancelling thread, once it runs
    bool done = false;                     // SQLCancel returned (watchdog's lock)
    // While its thread runs: the job holds itself, listed by the watchdog.
    std::shared_ptr<CancelJob> self;
    CancelJob* nextLive = nullptr;
    // What `keep` holds, still pointed at while its release runs (a leak
    // check of a process ending then sees it reachable).
    const void* keeping = nullptr;
};

// Makes a shared owner of what a statement's handle needs and names the
// count of its connection's cancels in flight; may answer null.
using KeepAlive = std::shared_ptr<void> (*)(void* owner, std::atomic<int>*& inFlight);

// One armed deadline, on the caller's stack, for one call on the caller's
// thread. The outcome fields are read after disarm().
class Watch {
public:
    // A statement call: cancelled at `seconds`, given up kGrace later.
    // `keep` makes a shared owner of what the handle needs (called at the
    // deadline only, from the watchdog's thread, while the call runs).
    Watch(double seconds, SQLHSTMT hstmt, KeepAlive keep, void* owner) noexcept;
    // A connect: given up at `seconds` plus kGrace.
    explicit Watch(double seconds) noexcept;
    ~Watch() { disarm(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Ends the watch once the call has returned; waits (bounded) for a
    // cancel in flight, so that it cannot reach the next call.
    void disarm() noexcept;

    bool armed() const noexcept { return armed_; }
    bool fired = false;   // the deadline passed during the call
    bool gaveUp = false;  // a socket of the call was shut down
    // A cancel still in the driver after the bounded wait: its handles
    // must be left to it.
    bool cancelStuck = false;

private:
    friend class Watchdog;
    void arm() noexcept;
    Clock::time_point deadline_;
    Clock::time_point giveUp_;
    Clock::time_point nextTry_;
    pid_t tid_ = 0;
    SQLHSTMT hstmt_ = nullptr;
    KeepAlive keep_ = nullptr;
    void* owner_ = nullptr;
    std::shared_ptr<CancelJob> job_;
    bool armed_ = false;
    bool returned_ = false;  // the call is over; disarm() waits on its cancel
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
};

// The cancels still inside the driver, of a count named by KeepAlive.
int cancelsInFlight(const std::atomic<int>& count) noexcept;

// Deadlines beyond this are no deadline (never cut early: the time-out is
// then longer than any run of the process).
constexpr double kLongestWatch = 1e9;

}  // namespace tavrel
