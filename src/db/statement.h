// One statement handle of a session: prepared or run directly, its result
// sets read through a RowReader. It is a child of the session's record, so
// that closing the connection releases its handle first and leaves it dead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "db/batch.h"
#include "db/parameters.h"
#include "db/result.h"
#include "db/session.h"
#include "odbc/catalog.h"

namespace tavrel::db {

// The catalog's result sets, each one ODBC function.
enum class CatalogKind { Tables, Columns, PrimaryKeys, ForeignKeys, Statistics, TypeInfo };

// What a catalog call is given: its texts in the function's order (tables:
// catalog, schema, table, type; columns: catalog, schema, table, column;
// primary keys and statistics: catalog, schema, table; foreign keys: the
// key's catalog, schema and table, then the referencing table's), whether
// statistics list unique indexes only, and the type SQLGetTypeInfo lists.
struct CatalogRequest {
    static constexpr int kTexts = 6;
    CatalogKind kind = CatalogKind::Tables;
    CatalogArg texts[kTexts];
    bool uniqueOnly = false;
    SQLSMALLINT type = SQL_ALL_TYPES;
};

struct Execution;

class Statement final : public ConnectionChild, public std::enable_shared_from_this<Statement> {
public:
    explicit Statement(SessionRef s) noexcept : session(std::move(s)) {}
    // Takes the record's lock: never destroy one while holding it.
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The rest are for the caller holding the record's lock; a false answer
    // leaves the session's failure set.
    bool usable(const char* call) noexcept;
    // Allocates the handle, registers with the record, sets the session's
    // query time-out.
    bool open() noexcept;
    bool prepare(const char* sql, std::size_t length) noexcept;
    // Keeps the text it runs, for its errors (none when memory runs out).
    void remember(const char* sql, std::size_t length) noexcept;
    // Runs the prepared statement with these values.
    bool execute(Param* params, int count) noexcept;
    // Runs the rows of `batch` (its first the call's row number `first`,
    // counted from 1), as parameter arrays or row by row as `mode` and the
    // driver allow, adding the rows they touched to `affected`. On a
    // failure, the session's failure names the failing row (`row`).
    bool runBatch(Batch& batch, BulkMode mode, long long first, long long& affected) noexcept;
    // Runs a text once: directly without values, else prepared first.
    bool run(const char* sql, std::size_t length, Param* params, int count) noexcept;
    // Runs one of the catalog's functions; its result set is read as any.
    bool catalog(const CatalogRequest& request) noexcept;
    // Seconds (fractions honoured; 0: no limit): the driver's attribute
    // gets the next whole second, held at the most it can take; the
    // module's own deadline is the exact value. A driver that refuses the
    // attribute still has its statements cut by the watchdog: this cannot
    // fail.
    void setTimeout(double seconds) noexcept;
    // Moves to the next result set; `has` is false when none is left.
    bool more(bool& has) noexcept;
    bool rowCount(SQLLEN& rows) noexcept;
    // Moves to the next row: 1 a row, 0 the end, -1 failure (the session's
    // failure set). Then value() for each column in order; false: failure.
    // A long value may be read into `sink` (Value::sunk).
    int advance() noexcept;
    bool value(std::size_t index, Value& v, ValueSink* sink = nullptr) noexcept {
        bool info = false;
        if (!reader.value(index, v, valueFailure_, info, sink)) return readFailed(valueFailure_);
        // A read that answered with information: its records are the
        // session's warnings, read now, before the next call on the handle.
        if (info) session->warn(handle.get(), "SQLGetData");
        return true;
    }
    // Fills the current result's type names; false: failure.
    bool typeNames() noexcept {
        ReadFailure f;
        return reader.typeNames(handle.get(), f) || readFailed(f);
    }
    // How the current result set is read; false: failure.
    bool strategy(std::string& text) noexcept;
    // Reads the rest of the results and closes the cursor, so that the
    // connection is free for the next statement. `reused`: the handle runs
    // again (false when it is about to be freed).
    void closeCursor(bool reused = true) noexcept;
    // The same where a failure can still be told: a later statement of a
    // batch fails only when its result set is reached.
    bool drain() noexcept;

    void connectionClosing() noexcept override;
    void settle() noexcept override { reader.settle(); }

    // An open result reads its current execution (see Execution::open).
    bool busy() const noexcept;

    // For a caller holding no lock: when the statement's session was lost
    // and its object connected again, moves the statement to the newest
    // session and prepares its text again there (false: the failure is on
    // that session). True, doing nothing, otherwise.
    bool follow() noexcept;

    SessionRef session;
    StatementHandle handle;
    RowReader reader;
    ParamBindings binds;
    bool registered = false;
    bool dead = false;  // its connection was closed
    bool cursorOpen = false;
    bool atEnd = false;
    // The last execution answered SQL_NO_DATA: it touched no row.
    bool touchedNone = false;
    int paramCount = -1;  // of the prepared text; -1 when not prepared
    // The prepared text is one statement that gives one result: closing its
    // cursor leaves no further result to read past.
    bool single = false;
    unsigned generation = 0;   // counts executions: a result holds the one it read
    unsigned long losses = 0;  // the session's cursorLosses when its result started
    double timeout = 0;
    // A cancel was handed to the driver: the text is prepared again before
    // the next execution (MariaDB's driver hangs on executing a cancelled
    // prepared statement).
    bool cancelled = false;
    // The session's schemaChanges when the text was prepared: another one
    // has run since, and the text is prepared again before it runs.
    unsigned long schemaSeen = 0;
    // The prepared text itself may change tables (changesSchema).
    bool altersSchema = false;
    std::string text;  // the text it runs or prepared: for a new prepare, and for its errors
    // The placeholders' declared types (Tavrel::DB::Statement::types);
    // empty when none is.
    std::vector<Declared> declared;
    bool bulkRunning = false;            // inside execute_many, between its chunks
    const Execution* reading = nullptr;  // the result of its last execution, while it lives

private:
    void endSteps() noexcept;
    // Checks the values against the prepared text and binds them.
    bool bindValues(Param* params, int count, SQLSMALLINT realType) noexcept;
    // Turns what the reader says of a failure into the session's failure:
    // the driver's records for an ODBC call that failed, else the module's
    // own record. Always false.
    bool readFailed(const ReadFailure& f) noexcept;
    ReadFailure valueFailure_;  // kept, not to set one up for every value read
    // The last execution failed because the server or the driver no longer
    // knows the prepared text as it was prepared.
    bool forgotten() const noexcept;
    // Binds the values and executes the prepared text.
    bool runPrepared(Param* params, int count) noexcept;
    int rowsLost() noexcept;
    // `again`: the prepared text ran (see RowReader::describe).
    // Checks what any execution needs; false with the failure set.
    bool readyToRun(int count) noexcept;
    bool runArrays(Batch& batch, long long first, long long& affected, bool& rerun) noexcept;
    bool runRows(Batch& batch, long long first, long long& affected) noexcept;
    std::vector<Param> rowParams_;
    std::vector<SQLUSMALLINT> status_;
    template <typename Call>
    bool executed(Call call, const char* name, bool again) noexcept;
};

using StatementRef = std::shared_ptr<Statement>;

StatementRef newStatement(const SessionRef& session, Diagnostics& failure) noexcept;

// Whether a text holds a statement that changes tables or drops what the
// server prepared (ALTER, CREATE, DROP, RENAME, TRUNCATE, DEALLOCATE,
// DISCARD, at the start of the text or after a semicolon).
bool changesSchema(const char* sql, std::size_t length) noexcept;

// Whether Statement::run runs this text with these values as a prepared
// statement (else directly, once).
bool runsPrepared(const Session& s, const char* sql, std::size_t length, const Param* params,
                  int count) noexcept;

// What a Tavrel::DB::Result holds: the statement and the execution of it
// that it reads (a later execution makes the result no longer current).
struct Execution {
    StatementRef statement;
    unsigned generation = 0;
    bool finished = false;
    // Becomes the result of the statement's current execution. Under the lock.
    void open(const StatementRef& st) noexcept {
        statement = st;
        generation = st->generation;
        st->reading = this;
    }
    // Closes the cursor when it is still this result's. Takes the lock.
    ~Execution();
    // For the caller holding the lock.
    bool current(const char* call) noexcept;
};

}  // namespace tavrel::db
