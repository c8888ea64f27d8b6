// What a connection of either interface is underneath: one link to a data
// source (its environment and connection handles, the lock its calls take,
// the statements of the object interface open on it), and what connects
// must not do at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "odbc/diagnostics.h"
#include "odbc/driver.h"
#include "odbc/handles.h"
#include "odbc/locks.h"
#include "odbc/odbc.h"

namespace tavrel {

// Module state that lives until the process ends and is never destroyed
// (a destructor run at exit could come after the driver manager's).
template <typename T>
class Lasting {
public:
    Lasting() noexcept { new (storage_) T(); }
    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// What a statement open on a link must do when the link goes: release its
// handle (the connection's child) and fail from then on. The link keeps its
// children in an intrusive list, so that adding one never allocates.
class ConnectionChild {
public:
    virtual void connectionClosing() noexcept = 0;
    // Waits for work the child has running beside the caller (a fetch
    // ahead), so that the next call on the connection is the only one.
    virtual void settle() noexcept {}
    // The next child of the same link (guarded by its lock).
    ConnectionChild* nextChild() const noexcept { return nextChild_; }

protected:
    ~ConnectionChild() = default;

private:
    friend struct Link;
    ConnectionChild* prevChild_ = nullptr;
    ConnectionChild* nextChild_ = nullptr;
};

struct Link {
    // Declared parent first, so that they are released child first.
    EnvironmentHandle henv;
    ConnectionHandle hdbc;
    // Held by the one call working on this link.
    ModuleLock lock;
    // Set, under the lock, once the handles are gone: a caller that found
    // the link just before it was closed sees it as closed.
    bool closed = false;
    // Statements of the object interface open on this link, released
    // before the connection itself. Guarded by the lock.
    ConnectionChild* children = nullptr;
    // Set (under the lock) once a child may fetch ahead: only then do calls
    // settle the children first.
    bool readsAhead = false;

    // The driver's traits, read the first time they are asked for (under
    // the lock, connected) and kept for the link's life.
    const DriverTraits& driver() noexcept {
        if (!driverKnown_) {
            driver_ = driverTraits(hdbc.get());
            driverKnown_ = true;
        }
        return driver_;
    }

    void addChild(ConnectionChild* child) noexcept;
    void removeChild(ConnectionChild* child) noexcept;
    // Releases every child (each is told), then the handles; the link
    // counts as closed afterwards. An interface with handles of its own on
    // the link releases the children first, then its handles, then calls
    // this.
    void close() noexcept;
    void releaseChildren() noexcept;
    // Every child but `reading` settled (under the lock), so that a call
    // runs alone on the connection: psqlODBC's connection is not safe for
    // two threads at once. Only the child whose next rows the call reads
    // may go on fetching them.
    void settleChildren(const ConnectionChild* reading = nullptr) noexcept {
        if (!readsAhead) return;
        for (ConnectionChild* child = children; child != nullptr; child = child->nextChild())
            if (child != reading) child->settle();
    }

private:
    DriverTraits driver_;
    bool driverKnown_ = false;
};

using LinkRef = std::shared_ptr<Link>;

// What connects must not run at the same time, found with helgrind: the
// environment's allocation and release (unixODBC sets process-wide state
// there), and the first connect through each driver, which loads it and
// sets up its process-wide state (psqlODBC's lazily made mutex attribute,
// MariaDB's client library). Later connects through a driver run at the
// same time as any other, so that one waiting for a slow or silent server
// holds nobody else. What still races then is benign and listed in
// maint/threadcheck.supp.
ModuleLock& environmentLock() noexcept;

// Held by one connect for its length: the first connect through its
// driver (named by the connection string's DRIVER, DSN or FILEDSN) waits
// for every other first connect; once a connect through it succeeded, the
// others pass at once.
class ConnectGate {
public:
    ConnectGate(const char* connection, std::size_t length) noexcept;
    ConnectGate(const ConnectGate&) = delete;
    ConnectGate& operator=(const ConnectGate&) = delete;
    // The connect succeeded: the driver is loaded and set up.
    void connected() noexcept;

private:
    char key_[kTextSize] = "";
    std::unique_lock<ModuleLock> first_;
};

}  // namespace tavrel
