// The connect sequence of both interfaces.
#include "odbc/connect.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "odbc/watchdog.h"

namespace tavrel {

namespace {

bool allocated(SQLRETURN rc, bool infoFails) noexcept {
    return infoFails ? rc == SQL_SUCCESS : succeeded(rc);
}

ConnectOutcome failedAt(ConnectStep step, SQLRETURN rc) noexcept {
    ConnectOutcome out;
    out.failed = step;
    out.rc = rc;
    return out;
}

}  // namespace

ConnectOutcome openEnvironment(EnvironmentHandle& henv, SQLINTEGER version,
                               bool infoFails) noexcept {
    SQLRETURN rc = SQL_ERROR;
    std::lock_guard<ModuleLock> allocating(environmentLock());
    if (version == SQL_OV_ODBC2) {
        // The driver manager makes an ODBC 2 environment of this call.
        rc = SQLAllocEnv(henv.receive());
        if (!allocated(rc, infoFails)) return failedAt(ConnectStep::Environment, rc);
        return ConnectOutcome();
    }
    rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, henv.receive());
    if (!allocated(rc, infoFails)) return failedAt(ConnectStep::Environment, rc);
    rc = SQLSetEnvAttr(henv.get(), SQL_ATTR_ODBC_VERSION,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(version)), 0);
    if (!succeeded(rc)) return failedAt(ConnectStep::Version, rc);
    return ConnectOutcome();
}

ConnectOutcome connectLink(Link& link, const ConnectRequest& request,
                           ConnectHooks& hooks) noexcept {
    const bool odbc2 = request.version == SQL_OV_ODBC2;
    ConnectGate gate(request.connection, request.length);
    ConnectOutcome out = openEnvironment(link.henv, request.version, request.infoFails);
    if (out.failed != ConnectStep::None) return out;

    SQLRETURN rc = odbc2 ? SQLAllocConnect(link.henv.get(), link.hdbc.receive())
                         : SQLAllocHandle(SQL_HANDLE_DBC, link.henv.get(), link.hdbc.receive());
    if (!allocated(rc, request.infoFails)) return failedAt(ConnectStep::Connection, rc);
    if (request.loginTimeout > 0) {
        // The driver counts whole seconds: the next one up, never less.
        auto seconds =
            static_cast<SQLULEN>(std::min<double>(std::ceil(request.loginTimeout), INT32_MAX));
        rc = odbc2 ? SQLSetConnectOption(link.hdbc.get(), SQL_LOGIN_TIMEOUT, seconds)
                   : SQLSetConnectAttr(link.hdbc.get(), SQL_ATTR_LOGIN_TIMEOUT,
                                       reinterpret_cast<SQLPOINTER>(seconds), 0);
        if (rc != SQL_SUCCESS) hooks.loginTimeoutAnswered(rc);
    }

    const char* text = request.connection;
    std::size_t size = request.length;
    hooks.connectText(link.henv.get(), text, size);
    SQLSMALLINT completedLength = 0;
    // Some drivers let a server that accepts and never answers hold the
    // connect for ever: past the time-out and the grace, the socket the
    // connect waits on is shut down.
    Watch watch(request.loginTimeout);
    rc = SQLDriverConnect(link.hdbc.get(), nullptr,
                          reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)),
                          textLength<SQLSMALLINT>(size), request.completed, request.completedSize,
                          &completedLength, SQL_DRIVER_NOPROMPT);
    watch.disarm();
    out.rc = rc;
    out.fired = watch.fired;
    out.gaveUp = watch.gaveUp;
    if (!succeeded(rc)) {
        out.failed = ConnectStep::Connect;
        return out;
    }
    link.hdbc.markConnected();
    // Connected just as its socket was shut down: of no use.
    if (watch.gaveUp) {
        out.failed = ConnectStep::Connect;
        return out;
    }
    gate.connected();
    return out;
}

}  // namespace tavrel
