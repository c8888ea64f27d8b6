// Statements: preparing, running with values, result sets, time-outs.
#include "db/statement.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tavrel::db {

namespace {

bool succeeded(SQLRETURN rc) noexcept { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

SQLINTEGER textLength(std::size_t length) noexcept {
    return length > INT32_MAX ? SQL_NTS : static_cast<SQLINTEGER>(length);
}

// Cancels a statement from another thread once its time-out has passed:
// some drivers take the time-out attribute and let the statement run on.
class Watchdog {
public:
    Watchdog(SQLHSTMT hstmt, SQLULEN seconds) noexcept {
        try {
            thread_ = std::thread([this, hstmt, seconds] {
                std::unique_lock<std::mutex> held(lock_);
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                if (!wake_.wait_until(held, deadline, [this] { return done_; })) {
                    fired_ = true;
                    SQLCancel(hstmt);
                }
            });
        } catch (...) {
            // No thread: the driver's own time-out, if it has one, holds.
        }
    }
    // Ends the watch; true when it cancelled the statement.
    bool stop() noexcept {
        if (!thread_.joinable()) return false;
        {
            std::lock_guard<std::mutex> held(lock_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
        return fired_;
    }
    ~Watchdog() { stop(); }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace

StatementRef newStatement(const SessionRef& session, Diagnostics& failure) noexcept {
    try {
        return std::make_shared<Statement>(session);
    } catch (...) {
        moduleError(failure, state::kMemory, "out of memory", "SQLAllocHandle");
        return nullptr;
    }
}

Statement::~Statement() {
    if (!session) return;
    std::lock_guard<std::mutex> held(session->rec->lock);
    if (registered) {
        closeCursor();
        session->rec->removeChild(this);
        registered = false;
    }
    handle.reset();
}

void Statement::connectionClosing() noexcept {
    handle.reset();
    reader.abandon();
    registered = false;
    dead = true;
}

bool Statement::usable(const char* call) noexcept {
    if (!session->usable(call)) return false;
    if (dead || !handle) {
        moduleError(session->failure, state::kClosed, kClosedMessage, call);
        return false;
    }
    return true;
}

bool Statement::open() noexcept {
    Session& s = *session;
    if (!s.usable("SQLAllocHandle")) return false;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, s.rec->hdbc.get(), handle.receive());
    if (!succeeded(rc)) {
        s.fail(nullptr, "SQLAllocHandle");
        return false;
    }
    s.rec->addChild(this);
    registered = true;
    reader.configure(s.traits, s.fetch);
    prepareStatement(handle.get(), s.traits, s.fetch);
    if (s.queryTimeout > 0) return setTimeout(static_cast<long long>(s.queryTimeout));
    return true;
}

bool Statement::setTimeout(long long seconds) noexcept {
    auto value = static_cast<SQLULEN>(std::clamp<long long>(seconds, 0, UINT32_MAX));
    SQLRETURN rc = SQLSetStmtAttr(handle.get(), SQL_ATTR_QUERY_TIMEOUT,
                                  reinterpret_cast<SQLPOINTER>(value), 0);
    // A driver that refuses or changes the value (01S02) still gets its
    // statements cut: the watchdog enforces the time-out.
    if (rc == SQL_SUCCESS_WITH_INFO) session->warn(handle.get(), "SQLSetStmtAttr");
    timeout = value;
    return true;
}

void Statement::closeCursor() noexcept {
    if (!cursorOpen || !handle) return;
    cursorOpen = false;
    // Further result sets of a batch are read past, so that none is left
    // pending on the connection; bounded against a driver that never ends.
    for (int i = 0; i < 10000; ++i) {
        SQLRETURN rc = SQLMoreResults(handle.get());
        if (!succeeded(rc)) break;
    }
    SQLFreeStmt(handle.get(), SQL_CLOSE);
}

bool Statement::drain() noexcept {
    if (!cursorOpen || !handle) return true;
    for (int i = 0; i < 10000; ++i) {
        SQLRETURN rc = SQLMoreResults(handle.get());
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) {
            session->fail(handle.get(), "SQLMoreResults");
            closeCursor();
            return false;
        }
        if (rc == SQL_SUCCESS_WITH_INFO) session->warn(handle.get(), "SQLMoreResults");
    }
    cursorOpen = false;
    SQLFreeStmt(handle.get(), SQL_CLOSE);
    return true;
}

template <typename Call>
bool Statement::executed(Call call, const char* name) noexcept {
    SQLRETURN rc;
    bool fired = false;
    if (timeout > 0) {
        Watchdog watch(handle.get(), timeout);
        rc = call();
        fired = watch.stop();
    } else {
        rc = call();
    }
    cursorOpen = true;
    Session& s = *session;
    if (fired) {
        if (!succeeded(rc))
            s.fail(handle.get(), name);
        else
            s.failure.clear();
        s.failure.call = name;
        char message[120];
        std::snprintf(message, sizeof message, "query timed out after %llu seconds",
                      static_cast<unsigned long long>(timeout));
        prependError(s.failure, state::kTimeout, message);
        closeCursor();
        return false;
    }
    // A searched UPDATE or DELETE that touched no row answers SQL_NO_DATA.
    if (rc == SQL_NO_DATA) return true;
    if (!succeeded(rc)) {
        s.fail(handle.get(), name);
        closeCursor();
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), name);
    if (!reader.describe(handle.get(), s.failure)) {
        if (s.failure.count == 0) s.fail(handle.get(), s.failure.call);
        return false;
    }
    return true;
}

bool Statement::prepare(const char* sql, std::size_t length) noexcept {
    Session& s = *session;
    paramCount = -1;
    SQLRETURN rc = SQLPrepare(handle.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)),
                              textLength(length));
    if (!succeeded(rc)) {
        s.fail(handle.get(), "SQLPrepare");
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), "SQLPrepare");
    SQLSMALLINT count = 0;
    rc = SQLNumParams(handle.get(), &count);
    if (!succeeded(rc)) {
        s.fail(handle.get(), "SQLNumParams");
        return false;
    }
    // SQLNumParams answers in an SQLSMALLINT, but a count is never negative:
    // over 32,767 placeholders it is the unsigned 16-bit value.
    paramCount = static_cast<SQLUSMALLINT>(count);
    return true;
}

bool Statement::execute(Param* params, int count) noexcept {
    Session& s = *session;
    closeCursor();
    ++generation;
    reader.forget();
    atEnd = false;
    if (count != paramCount) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "wrong number of values: the statement has %d placeholders, %d given",
                      paramCount, count);
        moduleError(s.failure, state::kCountField, message, "SQLExecute");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const Param& p = params[i];
        if (p.kind == Param::Text && std::memchr(p.data, '\0', p.length) != nullptr &&
            !s.textsKeepNul()) {
            char message[200];
            std::snprintf(message, sizeof message,
                          "value %d holds a NUL byte, which this database's texts cannot hold "
                          "whole: send such bytes with Tavrel::DB->binary",
                          i + 1);
            moduleError(s.failure, "22021", message, "SQLExecute");
            return false;
        }
    }
    const char* call = "";
    if (!succeeded(bindParams(handle.get(), params, count, call))) {
        s.fail(handle.get(), call);
        return false;
    }
    return executed([this] { return SQLExecute(handle.get()); }, "SQLExecute");
}

bool Statement::run(const char* sql, std::size_t length, Param* params, int count) noexcept {
    // A text that may hold placeholders is prepared, so that values missing
    // for them are caught here and not sent (some drivers then send a
    // broken request); anything else, batches included, runs directly.
    if (count > 0 || std::memchr(sql, '?', length) != nullptr)
        return prepare(sql, length) && execute(params, count);
    ++generation;
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql));
    return executed([&] { return SQLExecDirect(handle.get(), text, textLength(length)); },
                    "SQLExecDirect");
}

bool Statement::tables(const CatalogArg (&a)[4]) noexcept {
    ++generation;
    auto text = [](const CatalogArg& arg) {
        return reinterpret_cast<SQLCHAR*>(const_cast<char*>(arg.text));
    };
    auto length = [](const CatalogArg& arg) {
        if (arg.text == nullptr) return static_cast<SQLSMALLINT>(0);
        return arg.length > SHRT_MAX ? static_cast<SQLSMALLINT>(SQL_NTS)
                                     : static_cast<SQLSMALLINT>(arg.length);
    };
    return executed(
        [&] {
            return SQLTables(handle.get(), text(a[0]), length(a[0]), text(a[1]), length(a[1]),
                             text(a[2]), length(a[2]), text(a[3]), length(a[3]));
        },
        "SQLTables");
}

bool Statement::more(bool& has) noexcept {
    Session& s = *session;
    has = false;
    if (!cursorOpen) return true;
    SQLRETURN rc = SQLMoreResults(handle.get());
    if (rc == SQL_NO_DATA) {
        reader.forget();
        atEnd = true;
        return true;
    }
    if (!succeeded(rc)) {
        s.fail(handle.get(), "SQLMoreResults");
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), "SQLMoreResults");
    atEnd = false;
    has = true;
    if (!reader.describe(handle.get(), s.failure)) {
        if (s.failure.count == 0) s.fail(handle.get(), s.failure.call);
        return false;
    }
    return true;
}

bool Statement::rowCount(SQLLEN& rows) noexcept {
    rows = -1;
    SQLRETURN rc = SQLRowCount(handle.get(), &rows);
    if (!succeeded(rc)) {
        session->fail(handle.get(), "SQLRowCount");
        return false;
    }
    return true;
}

int Statement::fetch(RowShape shape, Results& out) noexcept {
    if (atEnd || reader.columns().empty()) return 0;
    Session& s = *session;
    bool info = false;
    s.failure.clear();
    int got = reader.next(handle.get(), shape, s.utf8, s.maxValueBytes, out, s.failure, info);
    if (got < 0 && s.failure.count == 0) s.fail(handle.get(), s.failure.call);
    if (got == 0) atEnd = true;
    if (info && got > 0) s.warn(handle.get(), "SQLFetch");
    return got;
}

int Statement::advance() noexcept {
    if (atEnd || reader.columns().empty()) return 0;
    Session& s = *session;
    bool info = false;
    s.failure.clear();
    int got = reader.advance(handle.get(), s.maxValueBytes, s.failure, info);
    if (got < 0 && s.failure.count == 0) s.fail(handle.get(), s.failure.call);
    if (got == 0) atEnd = true;
    if (info && got > 0) s.warn(handle.get(), "SQLFetch");
    return got;
}

bool Statement::valueFailed() noexcept {
    Session& s = *session;
    if (s.failure.count == 0) s.fail(handle.get(), s.failure.call);
    return false;
}

bool Statement::strategy(std::string& text) noexcept {
    Session& s = *session;
    s.failure.clear();
    if (reader.strategy(handle.get(), s.maxValueBytes, text, s.failure)) return true;
    if (s.failure.count == 0) s.fail(handle.get(), s.failure.call);
    return false;
}

Result::~Result() {
    if (!statement) return;
    std::lock_guard<std::mutex> held(statement->session->rec->lock);
    if (!finished && statement->generation == generation && !statement->dead)
        statement->closeCursor();
}

bool Result::current(const char* call) noexcept {
    if (!statement->usable(call)) return false;
    if (finished || statement->generation != generation) {
        moduleError(statement->session->failure, state::kSequence, kResultClosed, call);
        return false;
    }
    return true;
}

}  // namespace tavrel::db
