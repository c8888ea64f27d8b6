// The connection list: numbering, lookup and removal of records.
#include <algorithm>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "flat/connection.h"
#include "odbc/connect.h"

namespace tavrel {

namespace {

// Module state lives until the process ends (Lasting): open connections
// are not closed behind the script's back at exit.
Lasting<ODBCConnection> root;
Lasting<std::vector<ConnectionRef>> listedStorage;

// The listed user connections, oldest first, and the next number to hand
// out. Guarded by listLock, which is only ever held briefly: nobody waits
// for a connection's own lock while holding it.
ModuleLock listLock;
std::vector<ConnectionRef>& listed = listedStorage.get();
std::int32_t nextConnectionId = 1;  // 0 is the module's own record

}  // namespace

ODBCConnection& rootConnection = root.get();

void initModule() noexcept {
    rootConnection.id = 0;
    // Connection 0's environment only: it never connects.
    if (openEnvironment(rootConnection.henv, SQL_OV_ODBC2, true).failed != ConnectStep::None)
        setInternalError("Ran out of memory allocating ODBC enviroment", &rootConnection);
}

void ODBCConnection::close() noexcept {
    releaseChildren();
    hstmt.reset();
    Link::close();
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
