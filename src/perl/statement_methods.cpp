// The methods of Tavrel::DB::Statement: a prepared statement run again,
// once or for many rows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "perl/arguments.h"
#include "perl/objects.h"

namespace tavrel {

namespace {

using namespace tavrel::db;

// A statement prepared on a session its object connected past moves to
// the new one (prepared again there) before it runs.
bool followed(Call& c, Statement& st) {
    if (!st.session->replaced.load(std::memory_order_acquire) || st.follow()) return true;
    Lock held(st.session->link->lock);
    return failWith(c, st.session->failure);
}

bool executeMethod(Call& c) {
    Statement& st = *c.self->statement;
    if (!followed(c, st)) return false;
    Session& s = *st.session;
    Param* params = nullptr;
    // The declared types change only through this thread's calls on it.
    if (!readParams(c, s.utf8, params, &st.declared)) return false;
    Holder* h = nullptr;
    {
        Lock held = lockSession(s);
        if (st.bulkRunning)
            return failModule(c, state::kSequence, "the statement is inside execute_many");
        if (!st.usable(c.name) || !s.mayWork(c.name) || !st.execute(params, c.count))
            return failWith(c, s.failure);
        dTHXa(c.perl);
        h = newResultHolder(aTHX_ c.self->statement);
    }
    return pushNewObject(c, h, "Tavrel::DB::Result");
}

// What one execute_many call holds between its chunks. Freed by the call's
// end on Perl's save stack, also when Perl code it runs (the row source, a
// tied value, an overloaded object) dies: the transaction it opened is
// then rolled back, and autocommit comes back on.
struct BulkCall {
    StatementRef statement;
    Batch batch;
    std::vector<Param> row;
    std::vector<SV*> pinned;  // the row's elements, as pinned for reading
    bool ownTransaction = false;
    bool finished = false;
};

// Commits (`ok`) or rolls back the transaction the call opened; false, with
// the session's failure set, when the commit fails.
bool finishBulk(BulkCall& b, bool ok) noexcept {
    if (b.finished) return ok;
    b.finished = true;
    Statement& st = *b.statement;
    Session& s = *st.session;
    Lock held = lockSession(s, Warnings::Keep);
    st.bulkRunning = false;
    // The transaction the link took with it was the call's own, and the
    // call dies saying so: the script has none open, and a reconnecting
    // connection opens the link again at its next call.
    if (b.ownTransaction && s.lost) s.lostInTransaction = false;
    if (!b.ownTransaction || s.disconnected || s.lost) return ok;
    if (ok) {
        bool ended = false;
        ok = endTransaction(s, true, ended);
    } else {
        // The error is told already: what this rollback says is not.
        Diagnostics kept;
        kept.assign(s.failure);
        bool ended = false;
        endTransaction(s, false, ended);
        s.failure.assign(kept);
    }
    bool on = true;
    if (getAutocommit(s, on) && !on) {
        if (!setAutocommit(s, true, "SQLSetConnectAttr")) ok = false;
    }
    return ok;
}

void endBulk(pTHX_ void* p) {
    PERL_UNUSED_CONTEXT;
    auto* b = static_cast<BulkCall*>(p);
    finishBulk(*b, false);
    delete b;
}

// Reads the options hash of execute_many: bulk => auto|arrays|rows,
// chunk => the most rows of one array.
bool readBulkOptions(Call& c, SV* arg, BulkMode& mode, std::size_t& chunk) {
    dTHXa(c.perl);
    if (!SvROK(arg) || SvTYPE(SvRV(arg)) != SVt_PVHV)
        return failModule(c, state::kGeneral, "execute_many's options are a hash reference");
    HV* hv = reinterpret_cast<HV*>(SvRV(arg));
    hv_iterinit(hv);
    while (HE* he = hv_iternext(hv)) {
        I32 klen = 0;
        const char* key = hv_iterkey(he, &klen);
        SV* value = hv_iterval(hv, he);
        std::size_t length = static_cast<std::size_t>(klen);
        if (length == 4 && std::memcmp(key, "bulk", 4) == 0) {
            STRLEN vlen = 0;
            const char* text = SvOK(value) ? SvPV(value, vlen) : "";
            if (!parseBulkMode(text, vlen, mode))
                return failModule(c, state::kGeneral, "bulk must be one of auto, arrays and rows");
        } else if (length == 5 && std::memcmp(key, "chunk", 5) == 0) {
            NV n = SvOK(value) && looks_like_number(value) ? SvNV(value) : 0;
            if (!(n >= 1 && n <= 1000000))
                return failModule(c, state::kGeneral,
                                  "chunk must be a number of rows from 1 to 1,000,000");
            chunk = static_cast<std::size_t>(n);
        } else {
            char message[160];
            std::snprintf(message, sizeof message,
                          "execute_many takes the options bulk and chunk, not %.*s",
                          static_cast<int>(std::min<std::size_t>(length, 60)), key);
            return failModule(c, state::kGeneral, message);
        }
    }
    return true;
}

// Runs the rows gathered so far; false with the error placed.
bool runChunk(Call& c, BulkCall& b, BulkMode mode, long long& first, long long& affected) {
    Statement& st = *b.statement;
    Session& s = *st.session;
    Lock held = lockSession(s);
    if (!st.usable(c.name)) return failWith(c, s.failure);
    bool ok = st.runBatch(b.batch, mode, first, affected);
    if (!ok) return failWith(c, s.failure);
    first += static_cast<long long>(b.batch.rows());
    b.batch.clear();
    return true;
}

// Reads the next row into the chunk (running the chunk first when the row
// does not fit): 1, 0 at the end, -1 failure (placed).
int readRow(Call& c, BulkCall& b, AV* rows, SV* next, long long index, int columns, BulkMode mode,
            long long& first, long long& affected) {
    dTHXa(c.perl);
    SV* row = nullptr;
    if (rows != nullptr) {
        if (index > av_top_index(rows)) return 0;
        SV** element = av_fetch(rows, static_cast<SSize_t>(index), 0);
        row = element != nullptr ? *element : &PL_sv_undef;
    } else {
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        int got = call_sv(next, G_SCALAR | G_NOARGS);
        SPAGAIN;
        row = got > 0 ? POPs : &PL_sv_undef;
        PUTBACK;
    }
    SvGETMAGIC(row);
    if (next != nullptr && !SvOK(row) && !SvROK(row)) return 0;
    c.row = index + 1;
    if (!SvROK(row) || SvTYPE(SvRV(row)) != SVt_PVAV) {
        char message[160];
        std::snprintf(message, sizeof message, "row %lld is not an array reference of values",
                      index + 1);
        failModule(c, state::kGeneral, message);
        return -1;
    }
    AV* values = reinterpret_cast<AV*>(SvRV(row));
    SSize_t n = av_top_index(values) + 1;
    if (n != columns) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "wrong number of values in row %lld: the statement has %d placeholders, "
                      "%lld given",
                      index + 1, columns, static_cast<long long>(n));
        failModule(c, state::kCountField, message);
        return -1;
    }
    // The elements, pinned as a call's arguments are (a tied or overloaded
    // one is read once, into a mortal copy).
    SV** pinned = b.pinned.data();
    for (SSize_t i = 0; i < n; ++i) {
        SV** e = av_fetch(values, i, 0);
        pinned[i] = e != nullptr ? *e : &PL_sv_undef;
    }
    pinArguments(aTHX_ pinned, n);
    const bool utf8 = b.statement->session->utf8;
    const std::vector<Declared>& declared = b.statement->declared;
    for (SSize_t i = 0; i < n; ++i) {
        Param& p = b.row[static_cast<std::size_t>(i)];
        p = Param();
        if (!readValue(c, pinned[i], utf8, static_cast<int>(i) + 1, p,
                       declaredBytes(declared, static_cast<std::size_t>(i))))
            return -1;
    }
    if (!b.batch.fits(b.row.data()) && !runChunk(c, b, mode, first, affected)) return -1;
    if (!b.batch.add(b.row.data())) {
        failModule(c, state::kMemory, "out of memory");
        return -1;
    }
    return 1;
}

// $st->execute_many(\@rows | $next [, {bulk => ..., chunk => N}]): the rows
// (array references, one value per placeholder) read one at a time and
// sent in chunks of bounded memory; with autocommit on, all in one
// transaction. Returns the rows touched.
bool executeManyMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = *c.self->statement;
    if (!followed(c, st)) return false;
    Session& s = *st.session;
    if (c.count < 1 || c.count > 2)
        return failModule(c, state::kGeneral,
                          "usage: $st->execute_many(\\@rows or $next [, \\%options])");
    SV* source = c.args[0];
    AV* rows = nullptr;
    SV* next = nullptr;
    if (SvROK(source) && SvTYPE(SvRV(source)) == SVt_PVAV && !SvOBJECT(SvRV(source)))
        rows = reinterpret_cast<AV*>(SvRV(source));
    else if (SvROK(source) && SvTYPE(SvRV(source)) == SVt_PVCV)
        next = source;
    else
        return failModule(c, state::kGeneral,
                          "execute_many takes an array reference of rows or a code reference "
                          "that returns the next row");
    BulkMode mode = BulkMode::Auto;
    std::size_t chunk = Batch::kDefaultRows;
    if (c.count == 2 && !readBulkOptions(c, c.args[1], mode, chunk)) return false;

    auto* b = new (std::nothrow) BulkCall();
    if (b == nullptr) return failModule(c, state::kMemory, "out of memory");
    b->statement = c.self->statement;
    b->finished = true;  // nothing to end until it starts
    SAVEDESTRUCTOR_X(endBulk, b);
    int columns = 0;
    {
        Lock held = lockSession(s);
        if (!st.usable(c.name) || !s.mayWork(c.name)) return failWith(c, s.failure);
        if (st.bulkRunning)
            return failModule(c, state::kSequence, "the statement is inside execute_many");
        if (st.paramCount < 0)
            return failModule(c, state::kSequence, "execute_many needs a prepared statement");
        columns = st.paramCount;
        try {
            b->row.resize(static_cast<std::size_t>(columns > 0 ? columns : 1));
            b->pinned.resize(static_cast<std::size_t>(columns > 0 ? columns : 1));
        } catch (...) {
            return failModule(c, state::kMemory, "out of memory");
        }
        b->batch.reset(columns, chunk, Batch::kDefaultBytes);
        bool on = false;
        if (!getAutocommit(s, on)) return failWith(c, s.failure);
        if (on && !setAutocommit(s, false, "SQLSetConnectAttr")) return failWith(c, s.failure);
        b->ownTransaction = on;
        b->finished = false;
        st.bulkRunning = true;
    }
    long long first = 1;  // the call's row number of the chunk's first row
    long long affected = 0;
    long long index = 0;  // rows read
    // Values of one row are read into temporaries freed with the row, once
    // the chunk holds their copy: memory stays flat however many rows come.
    for (;; ++index) {
        ENTER;
        SAVETMPS;
        int got = readRow(c, *b, rows, next, index, columns, mode, first, affected);
        // A failure's error is among the temporaries: they go with the call.
        if (got >= 0) FREETMPS;
        LEAVE;
        if (got < 0) return false;
        if (got == 0) break;
    }
    c.row = 0;
    if (b->batch.rows() > 0 && !runChunk(c, *b, mode, first, affected)) return false;
    if (!finishBulk(*b, true)) return failWith(c, s.failure);
    c.out.integer(affected);
    return true;
}

// $st->types(@types): a type per placeholder, by name, by ODBC type number,
// or a column's description (column_info: its type, size and scale);
// undef leaves one as its values are. No argument: none is declared.
bool typesMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = *c.self->statement;
    if (!followed(c, st)) return false;
    Session& s = *st.session;
    std::vector<Declared> declared;
    // One array reference of them counts as the list (as column_info gives it).
    SV** list = c.args;
    SSize_t count = c.count;
    if (c.count == 1 && SvROK(c.args[0]) && SvTYPE(SvRV(c.args[0])) == SVt_PVAV) {
        AV* av = reinterpret_cast<AV*>(SvRV(c.args[0]));
        count = av_top_index(av) + 1;
        list = count > 0 ? AvARRAY(av) : nullptr;
        if (SvRMAGICAL(av) || !AvREAL(av))
            return failModule(c, state::kGeneral, "types takes a plain array of types");
    }
    try {
        declared.resize(static_cast<std::size_t>(count));
    } catch (...) {
        return failModule(c, state::kMemory, "out of memory");
    }
    for (SSize_t i = 0; i < count; ++i) {
        SV* arg = list[i] != nullptr ? list[i] : &PL_sv_undef;
        Declared& d = declared[static_cast<std::size_t>(i)];
        const int place = static_cast<int>(i) + 1;
        SV* type = arg;
        if (SvROK(arg) && SvTYPE(SvRV(arg)) == SVt_PVHV) {
            HV* hv = reinterpret_cast<HV*>(SvRV(arg));
            SV** t = hv_fetchs(hv, "type", 0);
            type = t != nullptr ? *t : &PL_sv_undef;
            if (!SvOK(type))
                return failAt(c, state::kGeneral, "type %d is a hash without a type", place);
            SV** size = hv_fetchs(hv, "size", 0);
            SV** scale = hv_fetchs(hv, "scale", 0);
            if (size != nullptr && SvOK(*size) && looks_like_number(*size) && SvNV(*size) > 0 &&
                SvNV(*size) < 1e12)
                d.size = static_cast<SQLULEN>(SvNV(*size));
            if (scale != nullptr && SvOK(*scale) && looks_like_number(*scale) &&
                SvNV(*scale) >= 0 && SvNV(*scale) < 32768)
                d.scale = static_cast<SQLSMALLINT>(SvNV(*scale));
        }
        if (!SvOK(type)) continue;  // as its values are
        if (SvROK(type)) return failAt(c, state::kGeneral, "type %d is a reference", place);
        Declared::Kind kind = Declared::None;
        STRLEN len = 0;
        const char* text = SvPV(type, len);
        bool known = false;
        if (looks_like_number(type)) {
            NV number = SvNV(type);
            known = number == static_cast<NV>(static_cast<long long>(number)) &&
                    declaredByType(static_cast<long long>(number), kind);
        } else {
            known = declaredByName(text, len, kind);
        }
        if (!known) {
            char message[300];
            std::snprintf(message, sizeof message,
                          "type %d (%.60s) is not one types knows: integer, real, decimal, text, "
                          "binary, date, time, timestamp, boolean, or an ODBC SQL type number of "
                          "one of them",
                          place, text);
            return failModule(c, state::kGeneral, message);
        }
        d.kind = kind;
        // A column's size is a decimal's precision; other kinds take their
        // values' own.
        if (kind != Declared::Decimal) {
            d.size = 0;
            d.scale = -1;
        }
    }
    Lock held = lockSession(s);
    if (!st.usable(c.name)) return failWith(c, s.failure);
    if (st.bulkRunning)
        return failModule(c, state::kSequence, "the statement is inside execute_many");
    if (count > 0 && count != st.paramCount) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "types takes one type per placeholder: the statement has %d, %d given",
                      st.paramCount, static_cast<int>(count));
        return failModule(c, state::kCountField, message);
    }
    st.declared.swap(declared);
    c.out.integer(static_cast<long long>(st.declared.size()));
    return true;
}

bool timeoutMethod(Call& c) {
    Statement& st = *c.self->statement;
    if (!followed(c, st)) return false;
    bool set = c.count > 0;
    double seconds = 0;
    if (set && !readSeconds(c, c.args[0], "the time-out", seconds)) return false;
    Lock held = lockSession(*st.session);
    if (!st.usable(c.name)) return failWith(c, st.session->failure);
    if (set) st.setTimeout(seconds);
    c.out.number(st.timeout);
    return true;
}

bool finishMethod(Call& c) {
    Statement& st = *c.self->statement;
    Lock held = lockSession(*st.session);
    if (st.dead) return true;
    ++st.generation;  // its result is closed now
    if (!st.drain()) return failWith(c, st.session->failure);
    return true;
}

const Method kMethods[] = {
    {"Tavrel::DB::Statement::execute", "execute", on(Kind::Statement), executeMethod},
    {"Tavrel::DB::Statement::execute_many", "execute_many", on(Kind::Statement), executeManyMethod},
    {"Tavrel::DB::Statement::types", "types", on(Kind::Statement), typesMethod},
    {"Tavrel::DB::Statement::timeout", "timeout", on(Kind::Statement), timeoutMethod},
    {"Tavrel::DB::Statement::finish", "finish", on(Kind::Statement), finishMethod},
};

}  // namespace

void bootStatementMethods(pTHX) { registerMethods(aTHX_ kMethods); }

}  // namespace tavrel
