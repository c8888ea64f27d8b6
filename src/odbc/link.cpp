// The link under a connection of either interface, and the connect gate.
#include "odbc/link.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "odbc/attributes.h"

namespace tavrel {

namespace {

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
        forEachAttribute(
            text, size,
            [&](const char* k, std::size_t kLength, const char* value, std::size_t length) {
                if (!sameLetters(k, kLength, name)) return true;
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
                    key[i] = asciiUpper(value[from + i]);
                key[kept] = '\0';
                return false;
            });
        if (key[0] != '\0') return;
    }
}

}  // namespace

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

void Link::addChild(ConnectionChild* child) noexcept {
    child->prevChild_ = nullptr;
    child->nextChild_ = children;
    if (children != nullptr) children->prevChild_ = child;
    children = child;
}

void Link::removeChild(ConnectionChild* child) noexcept {
    if (child->prevChild_ != nullptr)
        child->prevChild_->nextChild_ = child->nextChild_;
    else if (children == child)
        children = child->nextChild_;
    if (child->nextChild_ != nullptr) child->nextChild_->prevChild_ = child->prevChild_;
    child->prevChild_ = child->nextChild_ = nullptr;
}

void Link::releaseChildren() noexcept {
    settleChildren();
    while (children != nullptr) {
        ConnectionChild* child = children;
        removeChild(child);
        child->connectionClosing();
    }
}

void Link::close() noexcept {
    releaseChildren();
    hdbc.reset();
    {
        std::lock_guard<ModuleLock> releasing(environmentLock());
        henv.reset();
    }
    closed = true;
}

}  // namespace tavrel
