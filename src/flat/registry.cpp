// The connection list: numbering, lookup and removal of records.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "odbc/attributes.h"
#include "flat/connection.h"

namespace tavrel {

namespace {

// Module state lives until the process ends and is never destroyed: open
// connections are not closed behind the script's back at exit.
template <typename T>
class Lasting {
public:
    Lasting() noexcept { new (storage_) T(); }
    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

Lasting<ODBCConnection> root;
Lasting<std::vector<ConnectionRef>> listedStorage;

// The listed user connections, oldest first, and the next number to hand
// out. Guarded by listLock, which is only ever held briefly: nobody waits
// for a connection's own lock while holding it.
ModuleLock listLock;
std::vector<ConnectionRef>& listed = listedStorage.get();
std::int32_t nextConnectionId = 1;  // 0 is the module's own record
ModuleLock environmentGuard;
// Held through first connects, one at a time.
ModuleLock firstConnectLock;
// The drivers a connect went through, by ConnectGate's key; guarded by
// warmLock, only ever held briefly.
ModuleLock warmLock;
Lasting<std::vector<std::string>> warmStorage;
std::vector<std::string>& warmDrivers = warmStorage.get();

bool isWarm(const char* key) noexcept {
    std::lock_guard<ModuleLock> held(warmLock);
    return std::find(warmDrivers.begin(), warmDrivers.end(), key) != warmDrivers.end();
}

// The value of the first of DRIVER, DSN and FILEDSN that the connection
// string names (upper-cased, braces taken off), into `key`; "" when none.
void driverKey(const char* text, std::size_t size, char (&key)[kTextSize]) noexcept {
    static const char* const names[] = {"DRIVER", "DSN", "FILEDSN"};
    key[0] = '\0';
    for (const char* name : names) {
        std::size_t n = std::strlen(name);
        forEachAttribute(
            text, size,
            [&](const char* k, std::size_t kLength, const char* value, std::size_t length) {
                if (kLength != n || strncasecmp(k, name, n) != 0) return true;
                std::size_t from = 0;
                std::size_t to = length;
                if (length >= 2 && value[0] == '{' && value[length - 1] == '}') {
                    from = 1;
                    --to;
                }
                while (to > from && value[to - 1] == ' ')
                    --to;
                std::size_t kept = std::min(to - from, kTextSize - 1);
                for (std::size_t i = 0; i < kept; ++i)
                    key[i] = static_cast<char>(
                        std::toupper(static_cast<unsigned char>(value[from + i])));
                key[kept] = '\0';
                return false;
            });
        if (key[0] != '\0') return;
    }
}
}  // namespace

ODBCConnection& rootConnection = root.get();

ModuleLock& environmentLock() noexcept { return environmentGuard; }

ConnectGate::ConnectGate(const char* connection, std::size_t length) noexcept {
    driverKey(connection, length, key_);
    if (!isWarm(key_)) first_ = std::unique_lock<ModuleLock>(firstConnectLock);
}

void ConnectGate::connected() noexcept {
    if (!first_.owns_lock()) return;
    std::lock_guard<ModuleLock> held(warmLock);
    try {
        warmDrivers.emplace_back(key_);
    } catch (...) {
        // Not remembered: its later connects wait for first ones, as before.
    }
}

void initModule() noexcept {
    rootConnection.id = 0;
    if (SQLAllocEnv(rootConnection.henv.receive()) != SQL_SUCCESS)
        setInternalError("Ran out of memory allocating ODBC enviroment", &rootConnection);
}

void ODBCConnection::addChild(ConnectionChild* child) noexcept {
    child->prevChild_ = nullptr;
    child->nextChild_ = children;
    if (children != nullptr) children->prevChild_ = child;
    children = child;
}

void ODBCConnection::removeChild(ConnectionChild* child) noexcept {
    if (child->prevChild_ != nullptr)
        child->prevChild_->nextChild_ = child->nextChild_;
    else if (children == child)
        children = child->nextChild_;
    if (child->nextChild_ != nullptr) child->nextChild_->prevChild_ = child->prevChild_;
    child->prevChild_ = child->nextChild_ = nullptr;
}

void ODBCConnection::close() noexcept {
    while (children != nullptr) {
        ConnectionChild* child = children;
        removeChild(child);
        child->connectionClosing();
    }
    hstmt.reset();
    hdbc.reset();
    {
        std::lock_guard<ModuleLock> releasing(environmentLock());
        henv.reset();
    }
    closed = true;
}

ConnectionRef newConnection() noexcept {
    ConnectionRef rec;
    try {
        rec = std::make_shared<ODBCConnection>();
    } catch (...) {
        return nullptr;
    }
    std::lock_guard<ModuleLock> held(listLock);
    rec->id = nextConnectionId++;
    return rec;
}

bool listConnection(const ConnectionRef& rec) noexcept {
    std::lock_guard<ModuleLock> held(listLock);
    // Kept in number order: connects that ran at the same time may finish
    // in either order.
    auto at = std::upper_bound(listed.begin(), listed.end(), rec->id,
                               [](std::int32_t id, const ConnectionRef& r) { return id < r->id; });
    try {
        listed.insert(at, rec);
    } catch (...) {
        return false;
    }
    return true;
}

ConnectionUse lookupConnection(long long number) noexcept {
    if (number == 0)
        return ConnectionUse(rootConnection, std::unique_lock<ModuleLock>(rootConnection.lock),
                             ConnectionRef());
    return lookupUserConnection(number);
}

ConnectionUse lookupUserConnection(long long number) noexcept {
    ConnectionRef found;
    if (number > 0) {
        std::lock_guard<ModuleLock> held(listLock);
        for (const ConnectionRef& rec : listed)
            if (rec->id == number) found = rec;
    }
    if (found) {
        std::unique_lock<ModuleLock> held(found->lock);
        if (found->lock.abandoned() && !found->closed) {
            // Only closing it is left; that goes through removeConnections.
            held.unlock();
            std::unique_lock<ModuleLock> rootHeld(rootConnection.lock);
            setInternalError(kAbandoned);
            return ConnectionUse(rootConnection, std::move(rootHeld), ConnectionRef());
        }
        if (!found->closed) {
            if (found->errorAutoClear) {
                // A transient error (end of data) is seen once only.
                found->errorNumber = 0;
                found->errorAutoClear = 0;
                found->errorText[0] = '\0';
            }
            ODBCConnection& rec = *found;
            return ConnectionUse(rec, std::move(held), std::move(found));
        }
    }
    std::unique_lock<ModuleLock> rootHeld(rootConnection.lock);
    setInternalError("No such ODBC connection.");
    return ConnectionUse(rootConnection, std::move(rootHeld), ConnectionRef());
}

void removeConnections(long long number) noexcept {
    if (number < 0) return;
    // One record at a time, newest first: taken off the list under the list
    // lock, then closed under its own once an operation in flight on it ends.
    for (;;) {
        ConnectionRef closing;
        {
            std::lock_guard<ModuleLock> held(listLock);
            for (auto at = listed.end(); at != listed.begin();) {
                --at;
                if (number != 0 && (*at)->id != number) continue;
                closing = std::move(*at);
                listed.erase(at);
                break;
            }
        }
        if (!closing) return;
        std::lock_guard<ModuleLock> held(closing->lock);
        closing->close();
    }
}

void listConnectionNumbers(Results& out) noexcept {
    std::lock_guard<ModuleLock> held(listLock);
    for (auto at = listed.rbegin(); at != listed.rend(); ++at)
        out.number((*at)->id);
}

}  // namespace tavrel
