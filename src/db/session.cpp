// Opening, adopting and closing sessions, and their transactions.
#include "db/session.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "db/bounded.h"
#include "db/statement.h"
#include "odbc/attributes.h"
#include "odbc/connect.h"
#include "odbc/watchdog.h"

namespace tavrel::db {

namespace {

// Masks every password of a connection string in the diagnostics: the
// value as written and, when it is in braces, what the braces hold.
void scrubPasswords(const char* text, std::size_t size, Diagnostics& out) noexcept {
    forEachAttribute(
        text, size,
        [&](const char* key, std::size_t keyLength, const char* value, std::size_t length) {
            if (!sameLetters(key, keyLength, "PWD") && !sameLetters(key, keyLength, "PASSWORD"))
                return true;
            scrub(out, value, length);
            if (length >= 2 && value[0] == '{') {
                scrub(out, value + 1, length - 2);
                // And as the driver reads it, with "}}" standing for "}".
                char plain[kTextSize];
                std::size_t n = 0;
                for (std::size_t i = 1; i + 1 < length && n < sizeof plain; ++i) {
                    plain[n++] = value[i];
                    if (value[i] == '}' && i + 2 < length && value[i + 1] == '}') ++i;
                }
                scrub(out, plain, n);
            }
            return true;
        });
}

// A result read row by row is held a block at a time, where the driver
// needs telling (see db/bounded.h): the connection string then carries
// what it needs.
class BoundedText final : public ConnectHooks {
public:
    ReadMode reading = ReadMode::Whole;

    void connectText(SQLHENV henv, const char*& text, std::size_t& size) noexcept override {
        Reading plan = boundedReading(henv, text, size);
        reading = plan.mode;
        if (plan.extra.empty()) return;
        try {
            text_.assign(text, size);
            if (!text_.empty() && text_.back() != ';') text_ += ';';
            text_ += plan.extra;
        } catch (...) {
            // Connected as written: the driver holds whole results.
            reading = ReadMode::Whole;
            return;
        }
        text = text_.c_str();
        size = text_.size();
    }

private:
    std::string text_;
};

// Connects in an ODBC 3 environment. The completed connection string is
// not asked for: it would hold the password.
bool openHandles(Link& link, const ConnectOptions& o, Diagnostics& failure, Diagnostics& warnings,
                 ReadMode& reading) noexcept {
    ConnectRequest request;
    request.loginTimeout = o.loginTimeout;
    request.connection = o.connection;
    request.length = o.length;
    BoundedText hooks;
    const ConnectOutcome out = connectLink(link, request, hooks);
    reading = hooks.reading;
    switch (out.failed) {
        case ConnectStep::None: break;
        case ConnectStep::Environment:
            moduleError(failure, state::kMemory, "could not allocate an ODBC environment",
                        "SQLAllocHandle");
            return false;
        case ConnectStep::Version:
            readDiagnostics(link.henv.get(), nullptr, nullptr, "SQLSetEnvAttr", out.rc, failure);
            return false;
        case ConnectStep::Connection:
            readDiagnostics(link.henv.get(), nullptr, nullptr, "SQLAllocHandle", out.rc, failure);
            return false;
        case ConnectStep::Connect:
            if (succeeded(out.rc))
                failure.clear();
            else
                readDiagnostics(nullptr, link.hdbc.get(), nullptr, "SQLDriverConnect", out.rc,
                                failure);
            if (out.fired) {
                char message[160];
                std::snprintf(message, sizeof message,
                              "login timed out after %g seconds: the server did not answer, and "
                              "the connect was given up",
                              o.loginTimeout);
                failure.call = "SQLDriverConnect";
                prependError(failure, state::kTimeout, message);
            }
            return false;
    }
    if (out.rc == SQL_SUCCESS_WITH_INFO)
        readDiagnostics(nullptr, link.hdbc.get(), nullptr, "SQLDriverConnect", out.rc, warnings);
    return true;
}

// Whether the connection may hold uncommitted work: autocommit is off, or
// the driver cannot say. Drivers answer this from what they hold, without
// the server.
bool mayHoldWork(SQLHDBC hdbc) noexcept {
    SQLULEN value = SQL_AUTOCOMMIT_OFF;
    SQLINTEGER length = 0;
    SQLRETURN rc = SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &value, sizeof value, &length);
    return !succeeded(rc) || value != SQL_AUTOCOMMIT_ON;
}

// Closes a session's own record. Uncommitted work is rolled back first:
// some drivers refuse to disconnect inside a transaction, which would leave
// the connection open and its handle behind. Only then: with autocommit on
// there is nothing to roll back, and MariaDB's driver would still send a
// ROLLBACK, a round trip per connection. A lost connection has no server to
// roll back with.
void closeOwn(Link& link, bool lost) noexcept {
    if (link.closed) return;
    if (link.hdbc.connected() && !lost && mayHoldWork(link.hdbc.get()))
        SQLEndTran(SQL_HANDLE_DBC, link.hdbc.get(), SQL_ROLLBACK);
    link.close();
}

}  // namespace

Session::~Session() {
    if (adopted || !link) return;
    std::lock_guard<ModuleLock> held(link->lock);
    closeOwn(*link, lost);
}

bool Session::usable(const char* call) noexcept {
    if (disconnected || link->closed) {
        moduleError(failure, state::kClosed, kClosedMessage, call);
        return false;
    }
    if (link->lock.abandoned()) {
        moduleError(failure, state::kGeneral, kAbandoned, call);
        return false;
    }
    if (lost) {
        moduleError(failure, state::kLinkLost, lostText, call);
        return false;
    }
    return true;
}

bool Session::mayWork(const char* call) noexcept {
    if (!usable(call)) return false;
    if (ended) {
        moduleError(failure, state::kRolledBack, endedText, call);
        return false;
    }
    return true;
}

void Session::markEnded(const char* why) noexcept {
    if (ended) return;
    ended = true;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%s (%s): roll back before going on", kEndedMessage, why);
    copyText(endedText, text);
}

void Session::markLost(const char* why) noexcept {
    if (lost) return;
    lost = true;
    // Asked of the driver, which answers from what it holds.
    lostInTransaction = link && link->hdbc && !adopted && mayHoldWork(link->hdbc.get());
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%s%s: %s", kLostMessage,
                  lostInTransaction ? " with a transaction open, whose work is lost" : "", why);
    copyText(lostText, text);
}

namespace {

// Whether a failure means the server rolled the whole transaction back: a
// serialization failure or deadlock (40001, 40P01; MariaDB's deadlock and
// Galera's certification conflict are 40001 with native 1213, whatever
// state a driver puts on them).
bool rolledBack(const Diagnostics& d, SQLINTEGER deadlockNative) noexcept {
    for (int i = 0; i < d.count; ++i) {
        const DiagnosticRecord& r = d.records[i];
        if (std::strcmp(r.state, "40001") == 0 || std::strcmp(r.state, "40P01") == 0) return true;
        if (deadlockNative != 0 && r.native == deadlockNative) return true;
    }
    return false;
}

}  // namespace

void Session::fail(SQLHSTMT hstmt, const char* call, SQLRETURN rc) noexcept {
    readDiagnostics(link->henv.get(), link->hdbc.get(), hstmt, call, rc, failure);
    if (!ended && !lost && !adopted && rolledBack(failure, traits.deadlockNative) &&
        mayHoldWork(link->hdbc.get()))
        markEnded(failure.count > 0 ? failure.records[0].text.c_str() : "no diagnostic");
    if (lost || !linkBroke()) return;
    // The driver's records stay behind the connection state, which is what
    // a caller tests: psqlODBC's first failure after a lost link is a bare
    // HY000, MariaDB's `begin` on a dead link HY001.
    const char* driverText = failure.count > 0 ? failure.records[0].text.c_str() : "no diagnostic";
    markLost(driverText);
    if (failure.count == 0 || std::strncmp(failure.records[0].state, "08", 2) != 0)
        prependError(failure, state::kLinkLost, lostText);
}

bool Session::linkBroke() noexcept {
    const bool mariadb = traits.lostByCodes;
    for (int i = 0; i < failure.count; ++i) {
        const DiagnosticRecord& r = failure.records[i];
        // 08: connection exceptions; 57P0x: PostgreSQL ended the session
        // (terminated, crash or shutdown, idle time-out, database dropped).
        if (std::strncmp(r.state, "08", 2) == 0 || std::strncmp(r.state, "57P0", 4) == 0)
            return true;
        // The MariaDB client's "server has gone away", "lost connection"
        // (during a query, and at handshake), and the server's "connection
        // was killed" and idle disconnect; its states vary (HY000, HY001).
        if (mariadb) switch (r.native) {
                case 2006:
                case 2013:
                case 2055:
                case 1927:
                case 4031: return true;
                default: break;
            }
    }
    // MariaDB's driver would ask the server (a round trip after every
    // failure): its failures are judged by their codes alone. psqlODBC
    // answers from its socket's state.
    if (mariadb || !link->hdbc) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLINTEGER length = 0;
    SQLRETURN rc =
        SQLGetConnectAttr(link->hdbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, sizeof dead, &length);
    return succeeded(rc) && dead == SQL_CD_TRUE;
}

void Session::warn(SQLHSTMT hstmt, const char* call) noexcept {
    readDiagnostics(link->henv.get(), link->hdbc.get(), hstmt, call, SQL_SUCCESS_WITH_INFO,
                    warnings);
}

bool Session::textsKeepNul() noexcept {
    if (nulTexts != NulTexts::Unknown) return nulTexts == NulTexts::Whole;
    static const char sent[] = "a\0b";
    constexpr SQLLEN kSent = sizeof sent - 1;
    StatementHandle h;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, link->hdbc.get(), h.receive()))) return false;
    static const char query[] = "SELECT ?";
    SQLLEN indicator = kSent;
    char back[16] = {};
    SQLLEN got = 0;
    bool answered =
        succeeded(
            SQLPrepare(h.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(query)), SQL_NTS)) &&
        succeeded(SQLBindParameter(h.get(), 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, kSent, 0,
                                   const_cast<char*>(sent), kSent, &indicator)) &&
        succeeded(SQLExecute(h.get())) && succeeded(SQLFetch(h.get())) &&
        succeeded(SQLGetData(h.get(), 1, SQL_C_BINARY, back, sizeof back, &got));
    if (!answered) return false;
    nulTexts =
        got == kSent && std::memcmp(back, sent, kSent) == 0 ? NulTexts::Whole : NulTexts::Cut;
    return nulTexts == NulTexts::Whole;
}

SessionRef connect(const ConnectOptions& o, Diagnostics& failure) noexcept {
    SessionRef s;
    try {
        s = std::make_shared<Session>();
        s->link = std::make_shared<Link>();
    } catch (...) {
        moduleError(failure, state::kMemory, "out of memory", "connect");
        return nullptr;
    }
    s->utf8 = o.utf8;
    s->maxValueBytes = o.maxValueBytes < 0 ? SIZE_MAX : static_cast<std::size_t>(o.maxValueBytes);
    s->queryTimeout = o.queryTimeout > 0 ? o.queryTimeout : 0;
    std::lock_guard<ModuleLock> held(s->link->lock);
    s->warnings.clear();
    bool opened = openHandles(*s->link, o, failure, s->warnings, s->reading);
    scrubPasswords(o.connection, o.length, s->warnings);
    if (!opened) {
        scrubPasswords(o.connection, o.length, failure);
        s->link->close();
        return nullptr;
    }
    s->fetch = o.fetch;
    s->typed = o.typed;
    if (!o.autocommit && !setAutocommit(*s, false, "SQLSetConnectAttr")) {
        failure.assign(s->failure);
        closeOwn(*s->link, false);
        return nullptr;
    }
    s->traits = s->link->driver();
    return s;
}

SessionRef attach(const LinkRef& link, Diagnostics& failure) noexcept {
    SessionRef s;
    try {
        s = std::make_shared<Session>();
    } catch (...) {
        moduleError(failure, state::kMemory, "out of memory", "adopt");
        return nullptr;
    }
    s->link = link;
    s->adopted = true;
    s->traits = s->link->driver();
    s->traits.blocks = false;  // the flat connections' environment is ODBC 2
    return s;
}

void disconnect(Session& s) noexcept {
    Link& link = *s.link;
    s.disconnected = true;
    if (link.closed) return;
    // A cancel still inside the driver uses the handles: the last one to
    // return closes the connection.
    if (cancelsInFlight(s.cancels) > 0) return;
    if (!s.adopted) return closeOwn(link, s.lost);
    // Only this session's statements: the flat connection stays open.
    for (ConnectionChild* child = link.children; child != nullptr;) {
        ConnectionChild* next = child->nextChild();
        auto* st = dynamic_cast<Statement*>(child);
        if (st != nullptr && st->session.get() == &s) {
            link.removeChild(child);
            child->connectionClosing();
        }
        child = next;
    }
}

bool Session::giveUp(SQLHSTMT hstmt, const char* call, SQLRETURN rc, double seconds) noexcept {
    if (succeeded(rc) || rc == SQL_NO_DATA)
        failure.clear();
    else
        fail(hstmt, call, rc);
    failure.call = call;
    char message[200];
    std::snprintf(message, sizeof message,
                  "timed out after %g seconds: the server did not answer within the grace, so "
                  "the connection was given up",
                  seconds);
    prependError(failure, state::kTimeout, message);
    markLost(kGivenUp);
    return false;
}

bool setAutocommit(Session& s, bool on, const char* call) noexcept {
    SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    if (!on && s.reading == ReadMode::Steps) ++s.cursorLosses;
    bool gaveUp = false;
    SQLRETURN rc = s.bounded(
        s.queryTimeout,
        [&] {
            return SQLSetConnectAttr(s.link->hdbc.get(), SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(value), 0);
        },
        gaveUp);
    if (gaveUp) return s.giveUp(nullptr, call, rc, s.queryTimeout);
    if (!succeeded(rc)) {
        s.fail(nullptr, call, rc);
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(nullptr, call);
    s.inBegin = false;
    return true;
}

bool getAutocommit(Session& s, bool& on) noexcept {
    SQLULEN value = SQL_AUTOCOMMIT_ON;
    SQLINTEGER length = 0;
    SQLRETURN rc =
        SQLGetConnectAttr(s.link->hdbc.get(), SQL_ATTR_AUTOCOMMIT, &value, sizeof value, &length);
    if (!succeeded(rc)) {
        s.fail(nullptr, "SQLGetConnectAttr", rc);
        return false;
    }
    on = value == SQL_AUTOCOMMIT_ON;
    return true;
}

bool begin(Session& s) noexcept {
    bool on = true;
    if (!getAutocommit(s, on)) return false;
    if (!on) {
        moduleError(s.failure, state::kInTransaction,
                    s.inBegin ? "a transaction is already open: commit or roll it back first "
                                "(transactions do not nest)"
                              : "a transaction is already open: autocommit is off, so one always "
                                "is; commit or roll it back, or turn autocommit on",
                    "begin");
        return false;
    }
    if (!setAutocommit(s, false, "SQLSetConnectAttr")) return false;
    s.inBegin = true;
    ++s.transactions;
    return true;
}

namespace {

// The link broke with a commit on its way: the failure says the outcome is
// unknown, and so do the later calls. The transaction is over either way,
// so the connection counts as lost outside one (a reconnecting object
// connects again at its next call).
void commitLost(Session& s) noexcept {
    prependError(s.failure, state::kOutcomeUnknown, kOutcomeMessage);
    s.lostInTransaction = false;
    char text[kTextSize];
    std::snprintf(text, sizeof text, "%s: %s", kLostMessage, kOutcomeMessage);
    copyText(s.lostText, text);
}

bool endOpen(Session& s, bool commit) noexcept {
    if (commit && !s.mayWork("commit")) return false;
    bool gaveUp = false;
    SQLRETURN rc = s.bounded(
        s.queryTimeout,
        [&] {
            return SQLEndTran(SQL_HANDLE_DBC, s.link->hdbc.get(),
                              static_cast<SQLSMALLINT>(commit ? SQL_COMMIT : SQL_ROLLBACK));
        },
        gaveUp);
    // Given up, or the link broke under it: whether the commit reached the
    // server is not known, and the error has a state of its own for that.
    if (gaveUp) {
        s.giveUp(nullptr, "SQLEndTran", rc, s.queryTimeout);
        if (commit) commitLost(s);
        return false;
    }
    if (!succeeded(rc)) {
        s.fail(nullptr, "SQLEndTran", rc);
        if (commit && s.lost) {
            commitLost(s);
        } else if (commit && !s.adopted && mayHoldWork(s.link->hdbc.get())) {
            // A commit the server refused (a conflict found at commit) has
            // ended the transaction: nothing after it may run in a new one
            // unseen.
            s.markEnded(s.failure.count > 0 ? s.failure.records[0].text.c_str()
                                            : "the commit failed");
        }
        return false;
    }
    if (!commit) s.ended = false;
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(nullptr, "SQLEndTran");
    if (!s.inBegin || setAutocommit(s, true, "SQLSetConnectAttr")) return true;
    // The link broke (or was given up) as autocommit went back on: the
    // outcome is not known. A driver's SQLEndTran success does not say the
    // server committed (MariaDB's driver at times answers it without a
    // round trip, the server stopped), and autocommit on commits at the
    // server if it gets there.
    if (commit && s.lost) commitLost(s);
    return false;
}

}  // namespace

bool endTransaction(Session& s, bool commit, bool& ended) noexcept {
    ended = false;
    bool on = false;
    if (!getAutocommit(s, on)) return false;
    if (on) {
        // Every statement committed on its own: there is nothing to end.
        moduleError(s.warnings, "01000",
                    commit ? "no transaction is open (autocommit is on): nothing was committed"
                           : "no transaction is open (autocommit is on): nothing was rolled back",
                    commit ? "commit" : "rollback");
        return true;
    }
    ended = endOpen(s, commit);
    return ended;
}

bool endGuarded(Session& s, unsigned long serial, bool commit, bool& ended) noexcept {
    ended = false;
    if (!s.inBegin || s.transactions != serial) return true;
    ended = endOpen(s, commit);
    return ended;
}

}  // namespace tavrel::db
