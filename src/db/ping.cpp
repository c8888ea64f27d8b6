// ping: the driver's view of the link where it is worth asking, then a
// statement the server must answer.
#include "db/ping.h"

#include <cstring>

#include "db/statement.h"

namespace tavrel::db {

namespace {

// MariaDB's driver answers SQL_ATTR_CONNECTION_DEAD from its socket: a
// link the server closed (killed, restarted, the session ended) reads dead
// without a statement. A stopped server's link reads alive there; the
// statement finds it.
bool driverSaysDead(Session& s, double seconds, bool& gaveUp) noexcept {
    gaveUp = false;
    if (!s.traits.pingAsksDead) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLINTEGER length = 0;
    SQLRETURN rc = s.bounded(
        seconds,
        [&] {
            return SQLGetConnectAttr(s.link->hdbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead,
                                     sizeof dead, &length);
        },
        gaveUp);
    if (gaveUp) {
        s.giveUp(nullptr, "SQLGetConnectAttr", rc, seconds);
        return true;
    }
    if (!succeeded(rc) || dead != SQL_CD_TRUE) return false;
    s.markLost("the driver reports the connection dead");
    return true;
}

}  // namespace

bool ping(const SessionRef& session, double seconds) noexcept {
    Session& s = *session;
    StatementRef st;  // goes after the lock: its end takes the lock
    std::unique_lock<ModuleLock> held(s.link->lock);
    s.link->settleChildren();  // the probe runs alone on the connection
    s.warnings.clear();
    if (!s.usable("ping")) return false;
    bool gaveUp = false;
    if (driverSaysDead(s, seconds, gaveUp)) return false;
    st = newStatement(session, s.failure);
    if (!st || !st->open()) return false;
    st->setTimeout(seconds);
    static const char probe[] = "SELECT 1";
    bool answered = st->run(probe, sizeof probe - 1, nullptr, 0);
    st->closeCursor();
    if (answered) return !s.lost;
    if (s.lost) return false;
    // The server's own refusal is an answer; a time-out the cancel ended
    // is none.
    return s.failure.count > 0 && std::strcmp(s.failure.records[0].state, state::kTimeout) != 0;
}

}  // namespace tavrel::db
