// Owners of ODBC handles: each frees its handle once, when it goes away or
// is reset, child before parent being the holder's job (declare the parent
// first, or reset the child first).
#pragma once

#include <utility>

#include "odbc/odbc.h"

namespace tavrel {

// A release the driver manager refuses once is tried once more, so that a
// passing failure does not leak the handle; one refused twice is forgotten.
template <typename Release>
SQLRETURN releaseTwice(Release call) noexcept {
    SQLRETURN rc = call();
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) rc = call();
    return rc;
}

struct EnvironmentKind {
    using Raw = SQLHENV;
    static SQLRETURN release(Raw h) noexcept { return SQLFreeEnv(h); }
};
struct ConnectionKind {
    using Raw = SQLHDBC;
    static SQLRETURN release(Raw h) noexcept { return SQLFreeConnect(h); }
};
struct StatementKind {
    using Raw = SQLHSTMT;
    static SQLRETURN release(Raw h) noexcept { return SQLFreeStmt(h, SQL_DROP); }
};

template <typename Kind>
class Handle {
public:
    using Raw = typename Kind::Raw;

    Handle() noexcept = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : raw_(other.forget()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = other.forget();
        }
        return *this;
    }
    ~Handle() { reset(); }

    Raw get() const noexcept { return raw_; }
    explicit operator bool() const noexcept { return raw_ != nullptr; }

    // Where an allocation call writes the new handle; any handle held is
    // released first.
    Raw* receive() noexcept {
        reset();
        return &raw_;
    }

    // Takes over a handle already allocated.
    void adopt(Raw raw) noexcept {
        reset();
        raw_ = raw;
    }

    // Releases the handle (tried twice) and forgets it.
    void reset() noexcept {
        if (raw_ == nullptr) return;
        Raw raw = forget();
        releaseTwice([raw] { return Kind::release(raw); });
    }

    // Releases the handle with one attempt, for a caller that must see the
    // driver manager's answer: forgotten once released (with or without
    // information, so that no diagnostic is ever read from it), kept when
    // refused.
    SQLRETURN releaseOnce() noexcept {
        if (raw_ == nullptr) return SQL_SUCCESS;
        SQLRETURN rc = Kind::release(raw_);
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) raw_ = nullptr;
        return rc;
    }

    // Forgets the handle without releasing it.
    Raw forget() noexcept { return std::exchange(raw_, nullptr); }

private:
    Raw raw_ = nullptr;
};

using EnvironmentHandle = Handle<EnvironmentKind>;
using StatementHandle = Handle<StatementKind>;

// A connection handle that also remembers whether it is connected, so that
// its release disconnects first.
class ConnectionHandle {
public:
    SQLHDBC get() const noexcept { return handle_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    SQLHDBC* receive() noexcept {
        reset();
        return handle_.receive();
    }
    void markConnected() noexcept { connected_ = true; }
    bool connected() const noexcept { return connected_; }

    // Disconnects (when connected) and frees; both tried twice.
    void reset() noexcept {
        if (connected_) {
            SQLHDBC raw = handle_.get();
            releaseTwice([raw] { return SQLDisconnect(raw); });
            connected_ = false;
        }
        handle_.reset();
    }
    ~ConnectionHandle() { reset(); }

private:
    Handle<ConnectionKind> handle_;
    bool connected_ = false;
};

}  // namespace tavrel
