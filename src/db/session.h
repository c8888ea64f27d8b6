// A connection of the object interface: a link of its own with an ODBC 3
// environment, or the link of a numbered connection of the flat operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "db/bounded.h"
#include "db/error.h"
#include "odbc/link.h"
#include "odbc/rowset.h"
#include "odbc/watchdog.h"

namespace tavrel::db {

struct ConnectOptions {
    const char* connection = "";  // the full connection string
    std::size_t length = 0;
    double loginTimeout = 20;  // seconds; 0 waits as long as the driver does
    double queryTimeout = 0;   // seconds, for every new statement; 0: none
    bool autocommit = true;
    bool utf8 = true;
    long long maxValueBytes = -1;  // negative: no limit
    FetchMode fetch = FetchMode::Auto;
    bool typed = true;  // integers and doubles come back as numbers
};

// Diagnostics are read with SQLGetDiagRec, whole and every record.
class Session {
public:
    ~Session();

    LinkRef link;
    bool adopted = false;  // the link is a flat connection's: it stays open
    bool utf8 = true;
    std::size_t maxValueBytes = SIZE_MAX;
    double queryTimeout = 0;
    DriverTraits traits;  // how its results can be read
    // How its driver holds results, and how many times since the connect
    // the driver may have ended the results being read (see ReadMode): a
    // result started before the last such time fails rather than end early.
    ReadMode reading = ReadMode::Whole;
    unsigned long cursorLosses = 0;
    FetchMode fetch = FetchMode::Auto;
    bool typed = true;  // integers and doubles come back as numbers
    bool disconnected = false;
    bool inBegin = false;  // autocommit is to come back on at the next end
    // Counts the transactions begin started: a guard holds the one it
    // started, and never ends another.
    unsigned long transactions = 0;
    // Counts the statements run on it that may change tables or drop what
    // the server prepared (see changesSchema): a statement prepared before
    // the last of them is prepared again before its next execution, however
    // that one ran (SQLite's driver would read the old columns once).
    unsigned long schemaChanges = 0;
    // Whether a text value holding a NUL byte reaches the database and
    // comes back whole: where it would not (cut there by the driver, or
    // refused by the server), such values are refused, never sent.
    enum class NulTexts : unsigned char { Unknown, Whole, Cut };
    NulTexts nulTexts = NulTexts::Unknown;
    // Set once the link to the server is known to be broken (the driver or
    // the server said so, or the module gave up on a call): the server has
    // dropped whatever the open transaction held, so every later call fails
    // with 08S01 and `lostText`, and only disconnect still works. Guarded
    // by the record's lock.
    bool lost = false;
    char lostText[kTextSize] = "";
    // The link broke with a transaction open: its work is gone, and the
    // errors say so.
    bool lostInTransaction = false;
    // Set when the server rolled the open transaction back on its own (a
    // deadlock, a certification conflict, a serialization failure, a commit
    // that failed): until the script rolls back, every statement, begin and
    // commit fails with 40000 and `endedText`, so that nothing runs in a
    // new transaction behind the script's back. Guarded by the record's
    // lock.
    bool ended = false;
    char endedText[kTextSize] = "";
    // The session the object connected again over, once this one was lost:
    // statements prepared here follow it on their next execution. Guarded
    // by the record's lock.
    std::weak_ptr<Session> successor;
    // Set with the successor: read without the lock on every execution.
    std::atomic<bool> replaced{false};
    // Cancels still inside the driver: the handles stay until they return
    // (a disconnect meanwhile is finished by the last of them).
    std::atomic<int> cancels{0};

    // Guarded by the record's lock: the failure of the call now ending, and
    // the informational messages of the last call.
    Diagnostics failure;
    Diagnostics warnings;

    // For the caller holding the lock: false (failure set to 08003) once
    // the session or its connection is closed, or to 08S01 once it is lost.
    bool usable(const char* call) noexcept;
    // usable(), and no transaction the server ended: for the calls that
    // would run work in it (statements, begin, commit, autocommit on).
    bool mayWork(const char* call) noexcept;
    // Marks the open transaction ended by the server; `why` says how.
    void markEnded(const char* why) noexcept;
    // Marks the session lost; `why` (cut to fit) says what broke the link,
    // the first reason given is kept.
    void markLost(const char* why) noexcept;
    // Runs a call that may wait on the server (and that is not cancelled)
    // under a time-out: past it and the grace, the socket it waits on is
    // shut down. `gaveUp` is then set, and giveUp() says so.
    template <typename Call>
    SQLRETURN bounded(double seconds, Call call, bool& gaveUp) noexcept {
        Watch watch(seconds);
        SQLRETURN rc = call();
        watch.disarm();
        gaveUp = watch.gaveUp;
        return rc;
    }
    // After a call given up: the failure is HYT00, the session lost.
    bool giveUp(SQLHSTMT hstmt, const char* call, SQLRETURN rc, double seconds) noexcept;
    // Whether the failure just read says the link to the server is gone.
    bool linkBroke() noexcept;
    // Reads the diagnostics of a failed call on one of the session's handles.
    // A failure that broke the link (see linkBroke) is reported with state
    // 08S01 in front of the driver's records, and the session is lost.
    // `rc` is the call's return code, named when it left no diagnostic.
    void fail(SQLHSTMT hstmt, const char* call, SQLRETURN rc = SQL_ERROR) noexcept;
    // Keeps the messages of a call that succeeded with information.
    void warn(SQLHSTMT hstmt, const char* call) noexcept;
    // True when texts with NUL bytes pass whole: the driver is asked once,
    // the first time such a text is to be sent, by sending one through a
    // statement of its own. An answer that cannot be had counts as false,
    // and the driver is asked again the next time.
    bool textsKeepNul() noexcept;
};

using SessionRef = std::shared_ptr<Session>;

// A new session, connected; null with `failure` set when it cannot be.
SessionRef connect(const ConnectOptions& options, Diagnostics& failure) noexcept;
// A session over the open link of a flat connection (ODBC 2 environment),
// for the caller holding its lock; null with `failure` set when memory
// runs out.
SessionRef attach(const LinkRef& link, Diagnostics& failure) noexcept;

// The rest are for the caller holding the link's lock.
// Closes the session's statements, and its connection unless adopted.
void disconnect(Session& s) noexcept;
bool setAutocommit(Session& s, bool on, const char* call) noexcept;
bool getAutocommit(Session& s, bool& on) noexcept;
// Starts a transaction (autocommit off until its end). One already open
// (begun, or autocommit off) is refused with 25001: transactions do not
// nest.
bool begin(Session& s) noexcept;
// Commits or rolls back the open transaction. With none open (autocommit
// on) nothing is sent: `ended` is false and a warning says so.
bool endTransaction(Session& s, bool commit, bool& ended) noexcept;
// The same for a guard: only while transaction `serial` is the one open
// (else `ended` is false, without a warning: it ended already).
bool endGuarded(Session& s, unsigned long serial, bool commit, bool& ended) noexcept;

}  // namespace tavrel::db
