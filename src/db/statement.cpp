// Statements: preparing, running with values, result sets, time-outs.
#include "db/statement.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "odbc/watchdog.h"

namespace tavrel::db {

namespace {

// A text value (0-based) with a NUL byte, where the database's texts end
// at one: refused rather than sent cut.
void refuseNul(Diagnostics& failure, int value) noexcept {
    char message[200];
    std::snprintf(message, sizeof message,
                  "value %d holds a NUL byte, which this database's texts cannot hold "
                  "whole: send such bytes with Tavrel::DB->binary",
                  value + 1);
    moduleError(failure, "22021", message, "SQLExecute");
}

// What a cancel in flight keeps: the statement (with its session and
// connection), and a disconnect of the session to finish once the driver
// has returned.
struct CancelKeep {
    StatementRef statement;
    CancelKeep() noexcept = default;
    CancelKeep(const CancelKeep&) = delete;
    CancelKeep& operator=(const CancelKeep&) = delete;
    ~CancelKeep() {
        if (!statement) return;
        Session& s = *statement->session;
        std::lock_guard<ModuleLock> held(s.link->lock);
        if (s.disconnected && cancelsInFlight(s.cancels) == 0) disconnect(s);
    }
};

// Whether a text is one statement of a kind that gives one result (a
// query or a change of rows); a text with a semicolon anywhere, or a call
// of a procedure, may give more.
bool singleResult(const char* sql, std::size_t length) noexcept {
    if (std::memchr(sql, ';', length) != nullptr) return false;
    std::size_t i = 0;
    while (i < length && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
        ++i;
    static const char* const kWords[] = {"select", "with", "insert", "update", "delete", "values"};
    for (const char* word : kWords) {
        const std::size_t n = std::strlen(word);
        if (length - i < n) continue;
        std::size_t k = 0;
        while (k < n && (sql[i + k] | 0x20) == word[k])
            ++k;
        if (k == n && (i + n == length || !std::isalnum(static_cast<unsigned char>(sql[i + n]))))
            return true;
    }
    return false;
}

std::shared_ptr<void> keepStatement(void* owner, std::atomic<int>*& inFlight) noexcept {
    auto* st = static_cast<Statement*>(owner);
    std::shared_ptr<CancelKeep> keep;
    try {
        keep = std::make_shared<CancelKeep>();
        keep->statement = st->shared_from_this();
    } catch (...) {
        return nullptr;
    }
    inFlight = &st->session->cancels;
    return keep;
}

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
    std::lock_guard<ModuleLock> held(session->link->lock);
    reader.settle();
    if (registered) {
        closeCursor(false);
        session->link->removeChild(this);
        registered = false;
    }
    handle.reset();
}

void Statement::connectionClosing() noexcept {
    reader.settle();
    handle.reset();
    reader.abandon();
    registered = false;
    dead = true;
}

bool Statement::follow() noexcept {
    SessionRef next;
    {
        std::lock_guard<ModuleLock> held(session->link->lock);
        next = session->successor.lock();
        if (!next) return true;
        reader.settle();
        if (registered) {
            closeCursor(false);
            session->link->removeChild(this);
            registered = false;
        }
        // On a lost link the driver frees the handle without the server.
        handle.reset();
        reader.abandon();
        binds.forget();
        dead = cursorOpen = atEnd = false;
        ++generation;  // the results read on the old session are closed
    }
    // The newest: the object may have connected again more than once.
    for (;;) {
        std::lock_guard<ModuleLock> held(next->link->lock);
        SessionRef later = next->successor.lock();
        if (!later) break;
        next = std::move(later);
    }
    const double kept = timeout;
    session = std::move(next);  // the old session goes with its last statement
    std::lock_guard<ModuleLock> held(session->link->lock);
    session->link->settleChildren();
    if (!open()) return false;
    if (kept != session->queryTimeout) setTimeout(kept);
    return prepare(text.data(), text.size());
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
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, s.link->hdbc.get(), handle.receive());
    if (!succeeded(rc)) {
        s.fail(nullptr, "SQLAllocHandle", rc);
        return false;
    }
    s.link->addChild(this);
    registered = true;
    const bool ahead = s.reading == ReadMode::Cursor;
    if (ahead) s.link->readsAhead = true;
    reader.configure(s.traits, s.fetch, s.typed, ahead);
    prepareStatement(handle.get(), s.traits, s.fetch);
    if (s.queryTimeout > 0) setTimeout(s.queryTimeout);
    return true;
}

void Statement::setTimeout(double seconds) noexcept {
    if (!(seconds > 0)) seconds = 0;
    double whole = std::ceil(seconds);
    auto value = whole >= static_cast<double>(session->traits.longestTimeout)
                     ? session->traits.longestTimeout
                     : static_cast<SQLULEN>(whole);
    SQLRETURN rc = SQLSetStmtAttr(handle.get(), SQL_ATTR_QUERY_TIMEOUT,
                                  reinterpret_cast<SQLPOINTER>(value), 0);
    // A driver that refuses or changes the value (01S02) still gets its
    // statements cut: the watchdog enforces the time-out.
    if (rc == SQL_SUCCESS_WITH_INFO) session->warn(handle.get(), "SQLSetStmtAttr");
    timeout = seconds;
}

void Statement::closeCursor(bool reused) noexcept {
    reader.settle();
    if (!cursorOpen || !handle) return;
    cursorOpen = false;
    if (session->lost) return;  // no server left to read from
    // Further result sets of a batch are read past, so that none is left
    // pending on the connection; bounded against a driver that never ends.
    for (int i = single ? 10000 : 0; i < 10000; ++i) {
        SQLRETURN rc = SQLMoreResults(handle.get());
        if (!succeeded(rc)) break;
    }
    SQLFreeStmt(handle.get(), SQL_CLOSE);
    if (reused && session->reading == ReadMode::Steps && !atEnd && !reader.columns().empty())
        endSteps();
}

// SQLite's driver leaves a stepped statement where it stopped when its
// cursor is closed: its tables stay locked (DROP on its connection fails,
// writes of other connections wait and fail), and executing it again goes
// on from the row it stopped at. Preparing its text again ends it.
void Statement::endSteps() noexcept {
    SQLRETURN rc =
        SQLPrepare(handle.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                   textLength<SQLINTEGER>(text.size()));
    // Nothing bound before is trusted; what fails here is prepared again,
    // as after a cancel, and told at the next execution.
    binds.forget();
    reader.replan();
    if (!succeeded(rc)) cancelled = true;
}

bool Statement::drain() noexcept {
    reader.settle();
    if (!cursorOpen || !handle) return true;
    if (session->lost) {
        cursorOpen = false;  // what ran stands; the rest cannot be told
        return true;
    }
    for (int i = single ? 10000 : 0; i < 10000; ++i) {
        SQLRETURN rc = SQLMoreResults(handle.get());
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) {
            session->fail(handle.get(), "SQLMoreResults", rc);
            closeCursor();
            return false;
        }
        if (rc == SQL_SUCCESS_WITH_INFO) session->warn(handle.get(), "SQLMoreResults");
    }
    cursorOpen = false;
    SQLFreeStmt(handle.get(), SQL_CLOSE);
    if (session->reading == ReadMode::Steps && !atEnd && !reader.columns().empty()) endSteps();
    return true;
}

template <typename Call>
bool Statement::executed(Call call, const char* name, bool again) noexcept {
    SQLRETURN rc;
    bool fired = false;
    bool gaveUp = false;
    touchedNone = false;
    if (timeout > 0) {
        Watch watch(timeout, handle.get(), keepStatement, this);
        rc = call();
        watch.disarm();
        fired = watch.fired;
        gaveUp = watch.gaveUp || watch.cancelStuck;
    } else {
        rc = call();
    }
    cursorOpen = true;
    Session& s = *session;
    if (fired) cancelled = true;
    if (gaveUp) s.markLost(kGivenUp);
    if (fired && !succeeded(rc) && rc != SQL_NO_DATA) {
        s.fail(handle.get(), name, rc);
        s.failure.call = name;
        char message[200];
        if (gaveUp)
            std::snprintf(message, sizeof message,
                          "query timed out after %g seconds; the server did not end it within "
                          "the grace, so the connection was given up",
                          timeout);
        else
            std::snprintf(message, sizeof message, "query timed out after %g seconds", timeout);
        prependError(s.failure, state::kTimeout, message);
        closeCursor();
        if (s.reading == ReadMode::Cursor) ++s.cursorLosses;
        return false;
    }
    if (fired) {
        // The driver's call succeeded: its work stands, whatever the cancel
        // that came as it ended did.
        char message[200];
        std::snprintf(message, sizeof message,
                      "the query time-out (%g seconds) passed as the statement ended; its "
                      "result stands%s",
                      timeout, gaveUp ? ", but the connection was given up" : "");
        if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), name);
        prependError(s.warnings, "01000", message);
        if (s.warnings.count == 1) s.warnings.call = name;
        // Given up, its rows cannot be read: reading them dies with 08S01.
        if (gaveUp) return true;
        if (rc == SQL_SUCCESS_WITH_INFO) rc = SQL_SUCCESS;  // read above
    }
    // A searched UPDATE or DELETE that touched no row answers SQL_NO_DATA.
    if (rc == SQL_NO_DATA) {
        touchedNone = true;
        return true;
    }
    if (!succeeded(rc)) {
        s.fail(handle.get(), name, rc);
        closeCursor();
        if (s.reading == ReadMode::Cursor) ++s.cursorLosses;
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), name);
    losses = s.cursorLosses;
    if (ReadFailure f; !reader.describe(handle.get(), f, again)) return readFailed(f);
    return true;
}

void Statement::remember(const char* sql, std::size_t length) noexcept {
    try {
        text.assign(sql, length);
    } catch (...) {
        text.clear();
    }
}

bool Statement::prepare(const char* sql, std::size_t length) noexcept {
    Session& s = *session;
    paramCount = -1;
    cancelled = false;
    schemaSeen = s.schemaChanges;
    altersSchema = changesSchema(sql, length);
    // Nothing bound or described for an earlier preparation is trusted.
    binds.forget();
    reader.reset();
    single = false;
    if (sql != text.data()) {
        try {
            text.assign(sql, length);
        } catch (...) {
            moduleError(s.failure, state::kMemory, "out of memory", "SQLPrepare");
            return false;
        }
    }
    // MariaDB's driver prepares on the server.
    bool gaveUp = false;
    SQLRETURN rc = s.bounded(
        timeout,
        [&] {
            return SQLPrepare(handle.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)),
                              textLength<SQLINTEGER>(length));
        },
        gaveUp);
    if (gaveUp) return s.giveUp(handle.get(), "SQLPrepare", rc, timeout);
    if (!succeeded(rc)) {
        s.fail(handle.get(), "SQLPrepare", rc);
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), "SQLPrepare");
    SQLSMALLINT count = 0;
    rc = SQLNumParams(handle.get(), &count);
    if (!succeeded(rc)) {
        s.fail(handle.get(), "SQLNumParams", rc);
        return false;
    }
    // SQLNumParams answers in an SQLSMALLINT, but a count is never negative:
    // over 32,767 placeholders it is the unsigned 16-bit value.
    paramCount = static_cast<SQLUSMALLINT>(count);
    single = singleResult(sql, length);
    return true;
}

bool Statement::readyToRun(int count) noexcept {
    Session& s = *session;
    if (count != paramCount) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "wrong number of values: the statement has %d placeholders, %d given",
                      paramCount, count);
        moduleError(s.failure, state::kCountField, message, "SQLExecute");
        return false;
    }
    if (count > s.traits.maxParams) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "the driver cannot take %d values in one statement (at most %d)", count,
                      s.traits.maxParams);
        moduleError(s.failure, state::kGeneral, message, "SQLExecute");
        return false;
    }
    return true;
}

bool Statement::bindValues(Param* params, int count, SQLSMALLINT realType) noexcept {
    Session& s = *session;
    if (!readyToRun(count)) return false;
    const Declared* types =
        declared.size() == static_cast<std::size_t>(count) ? declared.data() : nullptr;
    for (int i = 0; i < count; ++i) {
        const Param& p = params[i];
        if (p.kind == Param::Text && !(types != nullptr && types[i].kind == Declared::Binary) &&
            std::memchr(p.data, '\0', p.length) != nullptr && !s.textsKeepNul()) {
            refuseNul(s.failure, i);
            return false;
        }
    }
    const char* call = "";
    if (SQLRETURN rc = binds.bind(handle.get(), params, count, call, realType, types);
        !succeeded(rc)) {
        if (*call == '\0')
            moduleError(s.failure, state::kMemory, "out of memory", "SQLBindParameter");
        else
            s.fail(handle.get(), call, rc);
        return false;
    }
    return true;
}

bool Statement::execute(Param* params, int count) noexcept {
    closeCursor();
    ++generation;
    reader.forget();
    atEnd = false;
    if ((cancelled || schemaSeen != session->schemaChanges) && !prepare(text.data(), text.size()))
        return false;
    if (altersSchema) ++session->schemaChanges;
    if (runPrepared(params, count)) return true;
    if (!forgotten()) return false;
    // Prepared again, once (what fails then is what is told).
    return prepare(text.data(), text.size()) && runPrepared(params, count);
}

bool Statement::runPrepared(Param* params, int count) noexcept {
    return bindValues(params, count, SQL_DOUBLE) &&
           executed([this] { return SQLExecute(handle.get()); }, "SQLExecute", true);
}

namespace {

bool hasReal(const Param* params, int count) noexcept {
    for (int i = 0; i < count; ++i)
        if (params[i].kind == Param::Real && params[i].digitCount > 0) return true;
    return false;
}

}  // namespace

bool Statement::forgotten() const noexcept {
    const Session& s = *session;
    if (paramCount < 0 || s.lost || std::strcmp(s.failure.call, "SQLExecute") != 0) return false;
    const char* changed = s.traits.preparedChanged;
    for (int i = 0; i < s.failure.count; ++i) {
        const DiagnosticRecord& r = s.failure.records[static_cast<std::size_t>(i)];
        // 26000: no prepared statement of that name (PostgreSQL's after
        // DEALLOCATE or DISCARD); else what the driver says when the table
        // under a prepared query changed its columns.
        if (std::strcmp(r.state, "26000") == 0) return true;
        if (changed != nullptr && std::strstr(r.text.c_str(), changed) != nullptr) return true;
    }
    return false;
}

bool Statement::busy() const noexcept {
    return reading != nullptr && !reading->finished && reading->generation == generation;
}

namespace {

bool startsWith(const char* p, const char* end, const char* word) noexcept {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t k = 0; k < n; ++k)
        if ((p[k] | 0x20) != word[k]) return false;
    return p + n == end || !std::isalnum(static_cast<unsigned char>(p[n]));
}

}  // namespace

bool changesSchema(const char* sql, std::size_t length) noexcept {
    static const char* const kWords[] = {"alter",    "create",     "drop",   "rename",
                                         "truncate", "deallocate", "discard"};
    const char* end = sql + length;
    for (const char* p = sql; p < end;) {
        while (p < end && (std::isspace(static_cast<unsigned char>(*p)) || *p == '('))
            ++p;
        for (const char* word : kWords)
            if (startsWith(p, end, word)) return true;
        const void* next = std::memchr(p, ';', static_cast<std::size_t>(end - p));
        if (next == nullptr) break;
        p = static_cast<const char*>(next) + 1;
    }
    return false;
}

bool runsPrepared(const Session& s, const char* sql, std::size_t length, const Param* params,
                  int count) noexcept {
    return (count > 0 || std::memchr(sql, '?', length) != nullptr) &&
           !(s.traits.preparedUntyped && hasReal(params, count));
}

bool Statement::run(const char* sql, std::size_t length, Param* params, int count) noexcept {
    // A text that may hold placeholders is prepared, so that values missing
    // for them are caught here and not sent (some drivers then send a
    // broken request); anything else, batches included, runs directly.
    if (count > 0 || std::memchr(sql, '?', length) != nullptr) {
        if (!prepare(sql, length)) return false;
        // psqlODBC sends the types of a prepared statement's values as
        // unknown, and the server takes them from the text around them:
        // "? * 2" is an integer, and 0.1 fails there (22P02). Run once and
        // directly, it declares a NUMERIC value as one, so a float goes as
        // the exact decimal it reads as.
        if (!session->traits.preparedUntyped || !hasReal(params, count))
            return execute(params, count);
        closeCursor();
        ++generation;
        reader.forget();
        atEnd = false;
        if (altersSchema) ++session->schemaChanges;
        // Through psqlODBC's cursor (UseDeclareFetch=1) a query goes as one
        // text with its values written in, and only a float type keeps its
        // type there (a NUMERIC is an untyped literal again): DOUBLE, whose
        // text is the same shortest decimal.
        if (!bindValues(params, count,
                        session->reading == ReadMode::Cursor ? SQL_DOUBLE : SQL_NUMERIC))
            return false;
        auto* direct = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql));
        return executed(
            [&] { return SQLExecDirect(handle.get(), direct, textLength<SQLINTEGER>(length)); },
            "SQLExecDirect", false);
    }
    ++generation;
    if (changesSchema(sql, length)) ++session->schemaChanges;
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql));
    single = false;
    return executed(
        [&] { return SQLExecDirect(handle.get(), text, textLength<SQLINTEGER>(length)); },
        "SQLExecDirect", false);
}

namespace {

// Names the failing row in the failure, its diagnostics kept.
void nameRow(Diagnostics& failure, long long row) noexcept { failure.row = row; }

}  // namespace

bool Statement::runRows(Batch& batch, long long first, long long& affected) noexcept {
    Session& s = *session;
    const int count = batch.columns();
    try {
        rowParams_.resize(static_cast<std::size_t>(count > 0 ? count : 1));
    } catch (...) {
        moduleError(s.failure, state::kMemory, "out of memory", "SQLExecute");
        return false;
    }
    for (std::size_t r = 0; r < batch.rows(); ++r) {
        closeCursor();
        batch.row(r, rowParams_.data());
        if (!bindValues(rowParams_.data(), count, SQL_DOUBLE) ||
            !executed([this] { return SQLExecute(handle.get()); }, "SQLExecute", true)) {
            nameRow(s.failure, first + static_cast<long long>(r));
            return false;
        }
        SQLLEN rows = 0;
        if (!rowCount(rows)) return false;
        if (rows > 0) affected += rows;
        closeCursor();
    }
    return true;
}

bool Statement::runArrays(Batch& batch, long long first, long long& affected,
                          bool& rerun) noexcept {
    Session& s = *session;
    SQLHSTMT h = handle.get();
    rerun = false;
    const std::size_t rows = batch.rows();
    try {
        status_.assign(rows, SQL_PARAM_UNUSED);
    } catch (...) {
        moduleError(s.failure, state::kMemory, "out of memory", "SQLExecute");
        return false;
    }
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    binds.forget();
    bool outOfMemory = false;
    SQLRETURN rc = SQL_SUCCESS;
    const char* call = "";
    const Declared* types =
        declared.size() == static_cast<std::size_t>(batch.columns()) ? declared.data() : nullptr;
    if (!batch.bind(h, types, s.traits.arrayBytes, s.traits.arrayTexts, outOfMemory, rc, call)) {
        SQLFreeStmt(h, SQL_RESET_PARAMS);
        if (outOfMemory) {
            moduleError(s.failure, state::kMemory, "out of memory", "SQLBindParameter");
            return false;
        }
        if (!succeeded(rc)) {
            s.fail(h, call, rc);
            return false;
        }
        rerun = true;  // no one C type for a column: row by row
        return false;
    }
    SQLULEN processed = 0;
    // Declared after `processed`: the driver's pointer to it is taken back
    // (with the other attributes, however this ends) before it goes.
    ParamArrayScope arrays(h, binds);
    if (!arrays.set(rows, status_.data(), &processed, rc)) {
        s.fail(h, "SQLSetStmtAttr", rc);
        return false;
    }
    bool ok = executed([h] { return SQLExecute(h); }, "SQLExecute", true);
    if (ok) {
        // Row counts: one for the whole array, or one per row, each its own
        // result (psqlODBC).
        SQLLEN count = 0;
        if (!touchedNone && !rowCount(count)) ok = false;
        if (ok && count > 0) affected += count;
        for (std::size_t i = 1; ok && i < rows && !touchedNone; ++i) {
            SQLRETURN more = SQLMoreResults(h);
            if (more == SQL_NO_DATA) break;
            if (!succeeded(more)) {
                s.fail(h, "SQLMoreResults", more);
                ok = false;
                break;
            }
            count = 0;
            if (succeeded(SQLRowCount(h, &count)) && count > 0) affected += count;
        }
        closeCursor();
        return ok;
    }
    if (s.lost) return false;
    switch (s.traits.arrayFailure) {
        case DriverTraits::ArrayFailure::StopsThere:
            // The rows before the failing one ran: it is the next.
            nameRow(s.failure,
                    first + static_cast<long long>(std::min<SQLULEN>(processed, rows - 1)));
            return false;
        case DriverTraits::ArrayFailure::NoneRan:
            // Row by row from the chunk's first: the failing row fails
            // again, with its own diagnostics, the rows before it run as
            // they would have.
            rerun = true;
            return false;
        case DriverTraits::ArrayFailure::Unknown: break;
    }
    // A driver not known here: the status array, where it tells one row.
    for (std::size_t i = 0; i < rows; ++i)
        if (status_[i] == SQL_PARAM_ERROR) {
            nameRow(s.failure, first + static_cast<long long>(i));
            return false;
        }
    nameRow(s.failure, first + static_cast<long long>(std::min<SQLULEN>(processed, rows - 1)));
    return false;
}

bool Statement::runBatch(Batch& batch, BulkMode mode, long long first,
                         long long& affected) noexcept {
    Session& s = *session;
    closeCursor();
    ++generation;
    reader.forget();
    atEnd = false;
    if (batch.rows() == 0) return true;
    if ((cancelled || schemaSeen != s.schemaChanges) && !prepare(text.data(), text.size()))
        return false;
    if (altersSchema) ++s.schemaChanges;
    if (!readyToRun(batch.columns())) {
        nameRow(s.failure, first);
        return false;
    }
    const bool arrays = batch.rows() > 1 && (mode == BulkMode::Arrays ||
                                             (mode == BulkMode::Auto && s.traits.paramArrays));
    if (arrays) {
        // Texts with NUL bytes are refused before anything of the chunk runs,
        // as for one row.
        std::size_t row = 0;
        int column = 0;
        if (batch.findNul(row, column) && !s.textsKeepNul()) {
            refuseNul(s.failure, column);
            nameRow(s.failure, first + static_cast<long long>(row));
            return false;
        }
        bool rerun = false;
        long long counted = 0;
        if (runArrays(batch, first, counted, rerun)) {
            affected += counted;
            return true;
        }
        if (!rerun) return false;
        s.failure.clear();
    }
    return runRows(batch, first, affected);
}

bool Statement::catalog(const CatalogRequest& r) noexcept {
    ++generation;
    auto text = [&](int i) { return CatalogText(r.texts[i]).text; };
    auto length = [&](int i) { return CatalogText(r.texts[i]).length; };
    SQLHSTMT h = handle.get();
    switch (r.kind) {
        case CatalogKind::Tables:
            return executed(
                [&] {
                    return SQLTables(h, text(0), length(0), text(1), length(1), text(2), length(2),
                                     text(3), length(3));
                },
                "SQLTables", false);
        case CatalogKind::Columns:
            return executed(
                [&] {
                    return SQLColumns(h, text(0), length(0), text(1), length(1), text(2), length(2),
                                      text(3), length(3));
                },
                "SQLColumns", false);
        case CatalogKind::PrimaryKeys:
            return executed(
                [&] {
                    return SQLPrimaryKeys(h, text(0), length(0), text(1), length(1), text(2),
                                          length(2));
                },
                "SQLPrimaryKeys", false);
        case CatalogKind::ForeignKeys:
            return executed(
                [&] {
                    return SQLForeignKeys(h, text(0), length(0), text(1), length(1), text(2),
                                          length(2), text(3), length(3), text(4), length(4),
                                          text(5), length(5));
                },
                "SQLForeignKeys", false);
        case CatalogKind::Statistics:
            // SQL_QUICK: the cardinality and pages the driver has at hand,
            // never a scan of the table to count them.
            return executed(
                [&] {
                    return SQLStatistics(h, text(0), length(0), text(1), length(1), text(2),
                                         length(2), r.uniqueOnly ? SQL_INDEX_UNIQUE : SQL_INDEX_ALL,
                                         SQL_QUICK);
                },
                "SQLStatistics", false);
        case CatalogKind::TypeInfo:
            return executed([&] { return SQLGetTypeInfo(h, r.type); }, "SQLGetTypeInfo", false);
    }
    moduleError(session->failure, state::kGeneral, "no such catalog call", "catalog");
    return false;
}

bool Statement::more(bool& has) noexcept {
    Session& s = *session;
    has = false;
    if (!cursorOpen) return true;
    bool gaveUp = false;
    SQLRETURN rc = s.bounded(
        timeout, [&] { return SQLMoreResults(handle.get()); }, gaveUp);
    if (gaveUp) {
        cursorOpen = false;
        return s.giveUp(handle.get(), "SQLMoreResults", rc, timeout);
    }
    if (rc == SQL_NO_DATA) {
        reader.forget();
        atEnd = true;
        return true;
    }
    if (!succeeded(rc)) {
        s.fail(handle.get(), "SQLMoreResults", rc);
        return false;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) s.warn(handle.get(), "SQLMoreResults");
    atEnd = false;
    has = true;
    if (ReadFailure f; !reader.describe(handle.get(), f)) return readFailed(f);
    return true;
}

bool Statement::rowCount(SQLLEN& rows) noexcept {
    // Known without asking: iODBC refuses SQLRowCount (HY010) after an
    // execution that answered SQL_NO_DATA, which leaves no result.
    if (touchedNone) {
        rows = 0;
        return true;
    }
    rows = -1;
    SQLRETURN rc = SQLRowCount(handle.get(), &rows);
    if (!succeeded(rc)) {
        session->fail(handle.get(), "SQLRowCount", rc);
        return false;
    }
    return true;
}

int Statement::advance() noexcept {
    if (atEnd || reader.columns().empty()) return 0;
    Session& s = *session;
    bool info = false;
    s.failure.clear();
    if (losses != s.cursorLosses) return rowsLost();
    ReadFailure f;
    int got;
    if (timeout > 0 && s.reading != ReadMode::Whole && !reader.inBlock()) {
        // Through psqlODBC's cursor a fetch waits on the server for the
        // next rows, and SQLite's steps do the query's work in the fetches:
        // such a fetch is bounded as an execution is (a fetch inside a
        // block asks the driver for nothing).
        Watch watch(timeout, handle.get(), keepStatement, this);
        got = reader.advance(handle.get(), s.maxValueBytes, f, info);
        watch.disarm();
        if (watch.fired) cancelled = true;
        if (watch.fired && got < 0 && !(watch.gaveUp || watch.cancelStuck)) {
            readFailed(f);
            char message[200];
            std::snprintf(message, sizeof message, "query timed out after %g seconds", timeout);
            prependError(s.failure, state::kTimeout, message);
            // SQLite's interrupt holds while the statement is not ended: the
            // connection's next statements would die "interrupted".
            if (s.reading == ReadMode::Steps) closeCursor();
            return -1;
        }
        if (watch.gaveUp || watch.cancelStuck) {
            s.markLost(kGivenUp);
            if (got >= 0) return got;
            readFailed(f);
            char message[200];
            std::snprintf(message, sizeof message,
                          "query timed out after %g seconds; the server did not end it within "
                          "the grace, so the connection was given up",
                          timeout);
            prependError(s.failure, state::kTimeout, message);
            return -1;
        }
    } else {
        // Without a time-out the next blocks may be fetched ahead: a
        // time-out bounds each fetch the script waits for, which one made
        // ahead would escape.
        got = reader.advance(handle.get(), s.maxValueBytes, f, info, !(timeout > 0));
    }
    if (got < 0) {
        readFailed(f);
        return -1;
    }
    if (got == 0) atEnd = true;
    if (info && got > 0) s.warn(handle.get(), "SQLFetch");
    return got;
}

// The driver may have ended this result before its end (see ReadMode):
// the rest of its rows would read as none.
int Statement::rowsLost() noexcept {
    moduleError(session->failure, "24000",
                session->reading == ReadMode::Steps
                    ? "the rest of this result is lost: autocommit was turned off on its "
                      "connection (begin, autocommit(0)) while it was read, which ends the "
                      "statement SQLite's driver steps through (StepAPI=1); read a result to "
                      "its end before, or connect with StepAPI=0"
                    : "the rest of this result may be lost: a statement failed on its connection "
                      "while it was read through psqlODBC's cursor (UseDeclareFetch=1), which "
                      "ends the transaction the cursor lives in; read a result to its end "
                      "before, or connect with UseDeclareFetch=0",
                "SQLFetch");
    return -1;
}

bool Statement::readFailed(const ReadFailure& f) noexcept {
    Session& s = *session;
    const std::size_t index = f.column > 0 ? static_cast<std::size_t>(f.column - 1) : 0;
    const std::vector<Column>& columns = reader.columns();
    const char* name = index < columns.size() ? columns[index].name.c_str() : "";
    char message[300];
    switch (f.kind) {
        case ReadFailure::Kind::Memory:
            std::snprintf(message, sizeof message, "out of memory %s", f.what);
            moduleError(s.failure, state::kMemory, message, f.call);
            break;
        case ReadFailure::Kind::TooLong:
            std::snprintf(message, sizeof message,
                          "value of column %d (%.60s) is longer than max_value_bytes (%zu bytes)",
                          f.column, name, s.maxValueBytes);
            moduleError(s.failure, state::kTruncated, message, "SQLGetData");
            break;
        case ReadFailure::Kind::CutInBlock:
            std::snprintf(message, sizeof message,
                          "value of column %d (%.60s) arrived cut in a block of rows, where this "
                          "driver cannot read it again (fetch => 'rows' reads it whole)",
                          f.column, name);
            moduleError(s.failure, state::kGeneral, message, "SQLFetch");
            break;
        default:  // the driver's records
            s.fail(handle.get(), f.call, f.rc);
            break;
    }
    return false;
}

bool Statement::strategy(std::string& text) noexcept {
    Session& s = *session;
    s.failure.clear();
    ReadFailure f;
    return reader.strategy(handle.get(), s.maxValueBytes, !(timeout > 0), text, f) ||
           readFailed(f);
}

Execution::~Execution() {
    if (!statement) return;
    std::lock_guard<ModuleLock> held(statement->session->link->lock);
    if (statement->reading == this) statement->reading = nullptr;
    if (!finished && statement->generation == generation && !statement->dead)
        statement->closeCursor();
}

bool Execution::current(const char* call) noexcept {
    if (!statement->usable(call)) return false;
    if (finished || statement->generation != generation) {
        moduleError(statement->session->failure, state::kSequence, kResultClosed, call);
        return false;
    }
    return true;
}

}  // namespace tavrel::db
