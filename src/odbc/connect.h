// The one connect sequence of both interfaces: the environment, the
// connection handle, the login time-out, the connect itself under its gate
// and watch. Each interface turns the outcome into its own error form.
#pragma once

#include <cstddef>

#include "odbc/link.h"

namespace tavrel {

// What differs between the interfaces' connects.
struct ConnectRequest {
    // SQL_OV_ODBC2 allocates with the ODBC 2 calls (SQLAllocEnv,
    // SQLAllocConnect, SQLSetConnectOption), whose environment answers with
    // ODBC 2 states; SQL_OV_ODBC3 with SQLAllocHandle and the attributes.
    SQLINTEGER version = SQL_OV_ODBC3;
    // An allocation answered with information counts as failed; the handle
    // it made is still freed with the link.
    bool infoFails = false;
    double loginTimeout = 0;  // seconds; 0 waits as long as the driver does
    // The connection string; also names the driver for the gate.
    const char* connection = nullptr;
    std::size_t length = 0;
    // Where the completed connection string goes; null: not asked for.
    SQLCHAR* completed = nullptr;
    SQLSMALLINT completedSize = 0;
};

// The step a connect stopped at.
enum class ConnectStep { None, Environment, Version, Connection, Connect };

struct ConnectOutcome {
    ConnectStep failed = ConnectStep::None;
    SQLRETURN rc = SQL_SUCCESS;  // of the failed step, else of the connect
    bool fired = false;          // the login deadline passed during the connect
    // The connect's socket was shut down; a connect that still succeeded
    // counts as failed (at Connect, with its rc), its handle connected.
    bool gaveUp = false;
};

// What an interface does inside the sequence, where it must happen before
// the next call clears the driver's diagnostics.
class ConnectHooks {
public:
    // The login time-out was answered with `rc`, not SQL_SUCCESS.
    virtual void loginTimeoutAnswered(SQLRETURN) noexcept {}
    // The text to connect with, asked once the connection handle exists:
    // may point `text` elsewhere (kept alive by the hooks).
    virtual void connectText(SQLHENV, const char*&, std::size_t&) noexcept {}

protected:
    ~ConnectHooks() = default;
};

// The sequence's first steps alone: `version`'s environment, allocated
// into `henv` under environmentLock (failing at Environment or Version).
ConnectOutcome openEnvironment(EnvironmentHandle& henv, SQLINTEGER version,
                               bool infoFails) noexcept;

// Runs the connect on `link`, whose handles are still empty; on failure
// what was allocated stays on the link, to be freed with it.
ConnectOutcome connectLink(Link& link, const ConnectRequest& request, ConnectHooks& hooks) noexcept;

}  // namespace tavrel
