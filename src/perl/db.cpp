// The Perl side of the object interface: Tavrel::DB, Tavrel::DB::Statement
// and Tavrel::DB::Result methods as XSUBs over src/db. Each object is a
// blessed reference to a scalar carrying a Holder in its magic; the holder
// remembers the interpreter and the process generation that made it, so
// that a copy inherited by a thread or a forked child is inert.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>

#include "odbc/enumerate.h"
#include "db/getinfo.h"
#include "db/ping.h"
#include "db/session.h"
#include "db/statement.h"

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include "perl/host.h"

namespace tavrel {

namespace {

using namespace tavrel::db;

// Counts forks: a child sees a number its parent's objects do not hold.
std::atomic<unsigned> forkGeneration{0};
std::once_flag forkWatch;

enum class Kind { Connection, Statement, Result };

}  // namespace

// Outside the unnamed namespace: the frame's per-thread call state lists
// those whose release waits (see CallState).
struct Holder {
    Kind kind;
    PerlInterpreter* perl;
    unsigned generation;
    SessionRef session;
    StatementRef statement;
    AV* bound = nullptr;    // a result's scalars that fetch writes (counted references)
    AV* lastRow = nullptr;  // the array the last array call handed out (counted reference)
    db::Result result;      // declared last: it goes first, closing its cursor
    Holder* nextInherited = nullptr;  // in the inherited or the deferred list
};

namespace {

// The holders a forked child inherited and let go: never freed (that would
// close the parent's sessions), but kept reachable, as what they are.
std::atomic<Holder*> inherited{nullptr};

void keepInherited(Holder* h) noexcept {
    h->nextInherited = inherited.load();
    while (!inherited.compare_exchange_weak(h->nextInherited, h)) {
    }
}

int freeHolder(pTHX_ SV*, MAGIC* mg);
MGVTBL holderVtbl = {nullptr, nullptr, nullptr, nullptr, freeHolder, nullptr, nullptr, nullptr};

void release(Holder* h) noexcept {
    dTHXa(h->perl);
    // A die left the connection's state unknown and may have left its
    // statements counted for ever: it is closed with its last object.
    if (h->kind == Kind::Connection && h->session && !h->session->adopted) {
        Session& s = *h->session;
        std::lock_guard<ModuleLock> held(s.rec->lock);
        if (s.rec->lock.abandoned()) db::disconnect(s);
    }
    if (h->bound != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(h->bound));
    if (h->lastRow != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(h->lastRow));
    delete h;
}

int freeHolder(pTHX_ SV*, MAGIC* mg) {
    auto* h = reinterpret_cast<Holder*>(mg->mg_ptr);
    mg->mg_ptr = nullptr;
    // A copy in another interpreter or process must not close what the
    // original owns.
    if (h == nullptr || h->perl != aTHX) return 0;
    // In a forked child the holder is the child's own copy.
    if (h->generation != forkGeneration.load()) {
        keepInherited(h);
        return 0;
    }
    // While a call runs on this thread, releasing one could need a lock the
    // call holds (its session's) or pull the objects the call works on from
    // under it: it waits for the outermost call's end.
    CallState& call = callState();
    if (call.running > 0) {
        h->nextInherited = call.deferred;
        call.deferred = h;
        return 0;
    }
    // Released as a call of its own: it takes the session's lock and works
    // with the driver, where a signal must wait and a die must not leave
    // the lock held.
    ENTER;
    enterCall(aTHX_ call, call.locks->held());
    release(h);
    LEAVE;
    return 0;
}

}  // namespace

void releaseDeferred(pTHX_ CallState& call) noexcept {
    PERL_UNUSED_CONTEXT;
    // Releasing one may free more objects (its bound scalars' values): those
    // go at once, as no call runs now.
    while (call.deferred != nullptr) {
        Holder* h = call.deferred;
        call.deferred = h->nextInherited;
        release(h);
    }
}

namespace {

SV* wrap(pTHX_ Holder* h, const char* cls) {
    SV* inner = newSV(0);
    sv_magicext(inner, nullptr, PERL_MAGIC_ext, &holderVtbl, reinterpret_cast<char*>(h), 0);
    SV* object = sv_bless(newRV_noinc(inner), gv_stashpv(cls, GV_ADD));
    SvREADONLY_on(inner);
    return object;
}

Holder* newHolder(pTHX_ Kind kind) noexcept {
    auto* h = new (std::nothrow)
        Holder{kind, aTHX, forkGeneration.load(), {}, {}, nullptr, nullptr, {}, nullptr};
    return h;
}

// A holder for a new result of the statement: the result is its current one.
Holder* newResultHolder(pTHX_ const StatementRef& st) noexcept {
    Holder* h = newHolder(aTHX_ Kind::Result);
    if (h != nullptr) {
        h->result.statement = st;
        h->result.generation = st->generation;
    }
    return h;
}

struct Call {
    PerlInterpreter* perl;
    Holder* self;
    SV** args;  // after the invocant
    I32 count;
    Results& out;
    const char* name;
    Diagnostics& scratch;  // for errors found without a session's lock
    SqlText sql = {};      // the statement's text, for its errors
    long long row = 0;     // execute_many: the row being read, named in its errors
};

bool failWith(Call& c, const Diagnostics& d) {
    c.out.discard();
    c.out.error(d, c.sql.data != nullptr ? &c.sql : nullptr);
    return false;
}

bool failModule(Call& c, const char* state, const char* message) {
    moduleError(c.scratch, state, message, c.name);
    c.scratch.row = c.row;
    return failWith(c, c.scratch);
}

// Bytes of a text argument as the session sends it: UTF-8 when `utf8`,
// else bytes (characters above 0xFF cannot be and are refused).
bool textBytes(pTHX_ SV* sv, bool utf8, const char*& data, std::size_t& length) {
    STRLEN len = 0;
    if (utf8) {
        if (!SvUTF8(sv)) {
            const char* p = SvPV(sv, len);
            if (!is_utf8_invariant_string(reinterpret_cast<const U8*>(p), len)) {
                sv = sv_mortalcopy(sv);
                sv_utf8_upgrade(sv);
            }
        }
    } else if (SvUTF8(sv)) {
        sv = sv_mortalcopy(sv);
        if (!sv_utf8_downgrade(sv, TRUE)) return false;
    }
    data = SvPV(sv, len);
    length = len;
    return true;
}

// What Tavrel::DB->binary makes carries this mark: anything else blessed
// into Tavrel::DB::Binary is refused, not read as bytes.
MGVTBL binaryMark = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

bool isBinary(pTHX_ SV* sv) { return sv_isobject(sv) && sv_derived_from(sv, "Tavrel::DB::Binary"); }

bool madeByBinary(pTHX_ SV* sv) {
    return SvTYPE(SvRV(sv)) <= SVt_PVMG && mg_findext(SvRV(sv), PERL_MAGIC_ext, &binaryMark);
}

// A module error whose text names the place it concerns.
bool failAt(Call& c, const char* state, const char* format, int place, const char* detail = "") {
    char message[200];
    std::snprintf(message, sizeof message, format, place, detail);
    return failModule(c, state, message);
}

const char* kNulState = "22021";

// Reads the values of placeholders into a buffer that lives as long as the
// call (a mortal scalar's), so that nothing is left to free if Perl dies.
// The arguments are pinned: an object's string conversion (run here, once)
// cannot reach the values already read.
// Reads one value (pinned) into `p`; `place` names it in the errors. A
// text for a placeholder declared binary is its bytes, never encoded.
bool readValue(Call& c, SV* sv, bool utf8, int place, Param& p, bool bytes = false) {
    dTHXa(c.perl);
    if (bytes && !SvROK(sv) && SvOK(sv)) {
        if (SvUTF8(sv)) {
            sv = sv_mortalcopy(sv);
            if (!sv_utf8_downgrade(sv, TRUE))
                return failAt(c, state::kCharacter,
                              "value %d is declared binary but holds characters above 0xFF", place);
        }
        STRLEN len = 0;
        p.data = SvPV(sv, len);
        p.length = len;
        p.kind = Param::Bytes;
        return true;
    }
    if (isBinary(aTHX_ sv)) {
        if (!madeByBinary(aTHX_ sv))
            return failAt(c, state::kGeneral,
                          "value %d is blessed into Tavrel::DB::Binary but was not made by "
                          "Tavrel::DB->binary",
                          place);
        SV* inner = SvRV(sv);  // read-only and without magic: binary made it
        if (SvUTF8(inner)) {
            inner = sv_mortalcopy(inner);
            if (!sv_utf8_downgrade(inner, TRUE))
                return failModule(c, state::kCharacter,
                                  "a binary value holds characters above 0xFF");
        }
        STRLEN len = 0;
        if (SvOK(inner)) {  // binary(undef) is a NULL like any undef
            p.data = SvPV(inner, len);
            p.length = len;
            p.kind = Param::Bytes;
        }
        return true;
    }
    if (SvROK(sv)) {
        SV* text = plainText(aTHX_ sv);
        if (text == nullptr)
            return failAt(c, state::kGeneral,
                          "value %d is a reference (%s) without string conversion: pass "
                          "its contents",
                          place, sv_reftype(SvRV(sv), TRUE));
        p.kind = Param::Text;
        if (!textBytes(aTHX_ text, utf8, p.data, p.length))
            return failModule(c, state::kCharacter,
                              "a value holds characters above 0xFF and utf8 is off");
    } else if (!SvOK(sv)) {
        p.kind = Param::Null;
    } else if (SvIOK(sv) && !SvPOK(sv) && !(SvIsUV(sv) && SvUVX(sv) > IV_MAX)) {
        p.kind = Param::Integer;
        p.integer = static_cast<long long>(SvIVX(sv));
    } else if (SvNOK(sv) && !SvPOK(sv) && !SvIOK(sv)) {
        setReal(p, SvNVX(sv));
    } else {
        p.kind = Param::Text;
        if (!textBytes(aTHX_ sv, utf8, p.data, p.length))
            return failModule(c, state::kCharacter,
                              "a value holds characters above 0xFF and utf8 is off");
    }
    return true;
}

// Whether placeholder `i` is declared binary.
bool declaredBytes(const std::vector<Declared>& declared, std::size_t i) {
    return i < declared.size() && declared[i].kind == Declared::Binary;
}

// `declared`: the statement's declared types (empty: none).
bool readParams(Call& c, bool utf8, Param*& params,
                const std::vector<Declared>* declared = nullptr) {
    dTHXa(c.perl);
    params = nullptr;
    if (c.count <= 0) return true;
    SV* buffer = sv_2mortal(newSV(static_cast<STRLEN>(c.count) * sizeof(Param)));
    params = reinterpret_cast<Param*>(SvPVX(buffer));
    for (I32 i = 0; i < c.count; ++i) {
        Param& p = *new (&params[i]) Param();
        bool bytes = declared != nullptr && declaredBytes(*declared, static_cast<std::size_t>(i));
        if (!readValue(c, c.args[i], utf8, static_cast<int>(i) + 1, p, bytes)) return false;
    }
    return true;
}

// A text that ODBC reads as one: never a reference (other than an object
// that converts to a string) nor holding a NUL byte, at which drivers stop
// reading it and would run or look up something shorter. `what` names the
// argument in the error.
bool readName(Call& c, SV* arg, bool utf8, const char* what, const char*& text,
              std::size_t& length) {
    dTHXa(c.perl);
    SV* plain = plainText(aTHX_ arg);
    char message[200];
    if (plain == nullptr) {
        std::snprintf(message, sizeof message, "%s is a reference (%s), not a text", what,
                      sv_reftype(SvRV(arg), TRUE));
        return failModule(c, state::kGeneral, message);
    }
    if (!textBytes(aTHX_ plain, utf8, text, length)) {
        std::snprintf(message, sizeof message, "%s holds characters above 0xFF", what);
        return failModule(c, state::kCharacter, message);
    }
    if (const void* nul = std::memchr(text, '\0', length)) {
        std::snprintf(message, sizeof message,
                      "%s holds a NUL byte (at byte %zu): it would be cut short there", what,
                      static_cast<std::size_t>(static_cast<const char*>(nul) - text));
        return failModule(c, kNulState, message);
    }
    return true;
}

bool readSql(Call& c, bool utf8, const char*& sql, std::size_t& length) {
    if (c.count < 1) return failModule(c, state::kGeneral, "no SQL text given");
    if (!readName(c, c.args[0], utf8, "the SQL text", sql, length)) return false;
    c.sql = SqlText{sql, length, utf8};
    ++c.args;
    --c.count;
    return true;
}

using Lock = std::unique_lock<ModuleLock>;

Lock lockSession(Session& s) {
    Lock held(s.rec->lock);
    s.warnings.clear();
    return held;
}

bool pushNewObject(Call& c, Holder* h, const char* cls) {
    dTHXa(c.perl);
    if (h == nullptr) return failModule(c, state::kMemory, "out of memory");
    c.out.discard();
    c.out.adopt(wrap(aTHX_ h, cls));
    return true;
}

// A time-out: seconds, fractions honoured, 0 for no limit. Anything else
// dies rather than silently meaning no limit.
bool readSeconds(Call& c, SV* arg, const char* what, double& seconds) {
    dTHXa(c.perl);
    NV value = SvOK(arg) && !SvROK(arg) && looks_like_number(arg) ? SvNV(arg) : -1;
    if (!(value >= 0)) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "%s must be a number of seconds, 0 or more (0: no limit)", what);
        return failModule(c, state::kGeneral, message);
    }
    seconds = value;
    return true;
}

// --- Tavrel::DB ---------------------------------------------------------

bool connectMethod(Call& c) {
    dTHXa(c.perl);
    // _connect(class, connection, login_timeout, query_timeout, autocommit, utf8,
    //          max_value_bytes, fetch, class to bless into)
    if (c.count != 8) return failModule(c, state::kGeneral, "usage: _connect(...)");
    ConnectOptions o;
    STRLEN len = 0;
    o.connection = SvPVutf8(sv_mortalcopy(c.args[0]), len);  // upgrades its scalar
    o.length = len;
    if (std::memchr(o.connection, '\0', len) != nullptr)
        return failModule(c, state::kGeneral, "the connection string holds a NUL byte");
    if (!readSeconds(c, c.args[1], "login_timeout", o.loginTimeout) ||
        !readSeconds(c, c.args[2], "query_timeout", o.queryTimeout))
        return false;
    o.autocommit = SvTRUE(c.args[3]);
    o.utf8 = SvTRUE(c.args[4]);
    o.maxValueBytes = SvOK(c.args[5]) ? static_cast<long long>(SvIV(c.args[5])) : -1;
    STRLEN fetchLength = 0;
    const char* fetch = SvPV(c.args[6], fetchLength);
    if (!parseFetchMode(fetch, fetchLength, o.fetch))
        return failModule(c, state::kGeneral,
                          "fetch must be one of auto, blocks, rows and getdata");
    const char* cls = SvPV_nolen(c.args[7]);
    SessionRef s = db::connect(o, c.scratch);
    if (!s) return failWith(c, c.scratch);
    Holder* h = newHolder(aTHX_ Kind::Connection);
    if (h != nullptr) h->session = std::move(s);
    return pushNewObject(c, h, cls);
}

bool adoptMethod(Call& c) {
    dTHXa(c.perl);
    if (c.count != 1) return failModule(c, state::kGeneral, "usage: Tavrel::DB->adopt($number)");
    SV* arg = c.args[0];
    long long number = SvOK(arg) && looks_like_number(arg) ? static_cast<long long>(SvIV(arg)) : -1;
    SessionRef s = db::adopt(number, c.scratch);
    if (!s) return failWith(c, c.scratch);
    Holder* h = newHolder(aTHX_ Kind::Connection);
    if (h != nullptr) h->session = std::move(s);
    return pushNewObject(c, h, "Tavrel::DB");
}

// do, query and prepare: a new statement of the session.
enum class Run { Do, Query, Prepare };

bool runText(Call& c, Run how) {
    Session& s = *c.self->session;
    const char* sql = nullptr;
    std::size_t length = 0;
    Param* params = nullptr;
    if (!readSql(c, s.utf8, sql, length)) return false;
    if (how == Run::Prepare && c.count > 0)
        return failModule(c, state::kGeneral, "prepare takes the SQL text only");
    if (!readParams(c, s.utf8, params)) return false;
    StatementRef st;
    Holder* h = nullptr;
    {
        Lock held = lockSession(s);
        if (!s.mayWork(c.name)) return failWith(c, s.failure);
        st = newStatement(c.self->session, s.failure);
        if (st) st->remember(sql, length);
        bool ok = st && st->open();
        if (ok)
            ok = how == Run::Prepare ? st->prepare(sql, length)
                                     : st->run(sql, length, params, c.count);
        SQLLEN rows = -1;
        if (ok && how == Run::Do) ok = st->rowCount(rows) && st->drain();
        if (!ok) {
            if (st) st->closeCursor();
            failWith(c, s.failure);
            held.unlock();
            return false;  // st goes after the lock
        }
        if (how == Run::Do) {
            c.out.integer(rows);
            held.unlock();
            return true;
        }
        dTHXa(c.perl);
        if (how == Run::Prepare) {
            h = newHolder(aTHX_ Kind::Statement);
            if (h != nullptr) h->statement = st;
        } else {
            h = newResultHolder(aTHX_ st);
        }
    }
    return pushNewObject(c, h,
                         how == Run::Prepare ? "Tavrel::DB::Statement" : "Tavrel::DB::Result");
}

bool doMethod(Call& c) { return runText(c, Run::Do); }
bool queryMethod(Call& c) { return runText(c, Run::Query); }
bool prepareMethod(Call& c) { return runText(c, Run::Prepare); }

// The options of the catalog's methods, in the order the ODBC function
// takes its texts: each method's own names, read as `name => value` pairs.
// A missing or undef option restricts nothing.
struct CatalogOption {
    enum Kind : unsigned char { Text, Flag, Type };
    const char* name;
    Kind kind = Text;
};

struct CatalogMethod {
    CatalogKind kind;
    CatalogOption options[CatalogRequest::kTexts];  // the texts first
};

const CatalogMethod kCatalogMethods[] = {
    {CatalogKind::Tables, {{"catalog"}, {"schema"}, {"table"}, {"type"}}},
    {CatalogKind::Columns, {{"catalog"}, {"schema"}, {"table"}, {"column"}}},
    {CatalogKind::PrimaryKeys, {{"catalog"}, {"schema"}, {"table"}}},
    {CatalogKind::ForeignKeys,
     {{"pk_catalog"}, {"pk_schema"}, {"pk_table"}, {"fk_catalog"}, {"fk_schema"}, {"fk_table"}}},
    {CatalogKind::Statistics,
     {{"catalog"}, {"schema"}, {"table"}, {"unique", CatalogOption::Flag}}},
    {CatalogKind::TypeInfo, {{"type", CatalogOption::Type}}},
};

// Reads a catalog method's option pairs into its request: an unknown
// option dies (HY000), a text holding a NUL byte too (22021).
bool readCatalogOptions(Call& c, const CatalogMethod& m, CatalogRequest& r) {
    dTHXa(c.perl);
    Session& s = *c.self->session;
    r.kind = m.kind;
    char message[200];
    if (c.count % 2 != 0) {
        std::snprintf(message, sizeof message, "%s takes option => value pairs", c.name);
        return failModule(c, state::kGeneral, message);
    }
    for (I32 i = 0; i < c.count; i += 2) {
        STRLEN length = 0;
        const char* key = SvPV(c.args[i], length);
        const CatalogOption* found = nullptr;
        int place = 0;
        for (const CatalogOption& o : m.options) {
            if (o.name != nullptr && std::strlen(o.name) == length &&
                std::memcmp(o.name, key, length) == 0) {
                found = &o;
                break;
            }
            ++place;
        }
        if (found == nullptr) {
            std::snprintf(message, sizeof message, "unknown %s option '%.*s'", c.name,
                          static_cast<int>(std::min<STRLEN>(length, 60)), key);
            return failModule(c, state::kGeneral, message);
        }
        SV* value = c.args[i + 1];
        if (!SvOK(value)) continue;
        if (found->kind == CatalogOption::Flag) {
            r.uniqueOnly = SvTRUE(value);
        } else if (found->kind == CatalogOption::Type) {
            IV type = !SvROK(value) && looks_like_number(value) ? SvIV(value) : IV_MAX;
            if (type < SHRT_MIN || type > SHRT_MAX)
                return failModule(c, state::kGeneral,
                                  "the type option is an SQL type number (such as 4, SQL_INTEGER)");
            r.type = static_cast<SQLSMALLINT>(type);
        } else {
            std::snprintf(message, sizeof message, "the %s option", found->name);
            CatalogArg& arg = r.texts[place];
            if (!readName(c, value, s.utf8, message, arg.text, arg.length)) return false;
        }
    }
    return true;
}

// The catalog's methods: a new statement whose result is the function's.
bool catalogMethod(Call& c, CatalogKind kind) {
    dTHXa(c.perl);
    Session& s = *c.self->session;
    CatalogRequest request;
    for (const CatalogMethod& m : kCatalogMethods)
        if (m.kind == kind && !readCatalogOptions(c, m, request)) return false;
    StatementRef st;
    Holder* h = nullptr;
    {
        Lock held = lockSession(s);
        if (!s.mayWork(c.name)) return failWith(c, s.failure);
        st = newStatement(c.self->session, s.failure);
        if (!st || !st->open() || !st->catalog(request)) {
            failWith(c, s.failure);
            held.unlock();
            return false;  // st goes after the lock
        }
        h = newResultHolder(aTHX_ st);
    }
    return pushNewObject(c, h, "Tavrel::DB::Result");
}

bool tablesMethod(Call& c) { return catalogMethod(c, CatalogKind::Tables); }
bool columnsCatalogMethod(Call& c) { return catalogMethod(c, CatalogKind::Columns); }
bool primaryKeysMethod(Call& c) { return catalogMethod(c, CatalogKind::PrimaryKeys); }
bool foreignKeysMethod(Call& c) { return catalogMethod(c, CatalogKind::ForeignKeys); }
bool indexesMethod(Call& c) { return catalogMethod(c, CatalogKind::Statistics); }
bool typeInfoMethod(Call& c) { return catalogMethod(c, CatalogKind::TypeInfo); }

// info($name): one fact from SQLGetInfo, by the name the table gives it.
bool infoMethod(Call& c) {
    dTHXa(c.perl);
    Session& s = *c.self->session;
    if (c.count != 1) return failModule(c, state::kGeneral, "usage: $db->info($name)");
    STRLEN length = 0;
    const char* name = SvOK(c.args[0]) && !SvROK(c.args[0]) ? SvPV(c.args[0], length) : "";
    const InfoName* which = findInfo(name, length);
    if (which == nullptr) {
        char message[160];
        std::snprintf(message, sizeof message, "unknown info name '%.*s'",
                      static_cast<int>(std::min<STRLEN>(length, 60)), name);
        return failModule(c, state::kGeneral, message);
    }
    InfoValue value;
    {
        Lock held = lockSession(s);
        if (!s.usable(c.name) || !getInfo(s, *which, value)) return failWith(c, s.failure);
    }
    if (which->kind == InfoName::Text)
        c.out.value(value.text.data(), value.text.size(), s.utf8);
    else
        c.out.integer(static_cast<long long>(value.number));
    return true;
}

// Tavrel::DB->drivers and ->data_sources: the driver manager's lists, as
// hashes, walked on the flat interface's environment under its lock (the
// driver manager keeps the walk's place there).
bool driversMethod(Call& c) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    forEachDriver(rootConnection.henv.get(), [&](const char* description, std::size_t length,
                                                 const char* attributes) {
        c.out.openHash();
        c.out.key("name", 4, false);
        c.out.value(description, length, true);
        c.out.key("attributes", 10, false);
        c.out.openHash();
        const char* end = attributes + kDriverText;
        for (const char* at = attributes; at < end && *at != '\0';) {
            std::size_t pair = strnlen(at, static_cast<std::size_t>(end - at));
            const char* equals = static_cast<const char*>(std::memchr(at, '=', pair));
            if (equals != nullptr) {
                c.out.key(at, static_cast<std::size_t>(equals - at), true);
                c.out.value(equals + 1, pair - static_cast<std::size_t>(equals + 1 - at), true);
            }
            at += pair + 1;
        }
        c.out.close();
        c.out.close();
    });
    return true;
}

bool dataSourcesMethod(Call& c) {
    std::lock_guard<ModuleLock> held(rootConnection.lock);
    forEachDataSource(rootConnection.henv.get(), [&](const char* name, std::size_t nameLength,
                                                     const char* driver, std::size_t driverLength) {
        c.out.openHash();
        c.out.key("name", 4, false);
        c.out.value(name, nameLength, true);
        c.out.key("driver", 6, false);
        c.out.value(driver, driverLength, true);
        c.out.close();
    });
    return true;
}

bool sessionCall(Call& c, bool (*work)(Session&)) {
    Session& s = *c.self->session;
    Lock held = lockSession(s);
    if (!s.usable(c.name) || !work(s)) return failWith(c, s.failure);
    return true;
}

bool beginMethod(Call& c) {
    if (!sessionCall(c, [](Session& s) { return s.mayWork("begin") && db::begin(s); }))
        return false;
    c.out.integer(1);
    return true;
}

// commit and rollback: 1, or 0 (and a warning) when no transaction was open.
bool endMethod(Call& c, bool commit) {
    Session& s = *c.self->session;
    bool ended = false;
    {
        Lock held = lockSession(s);
        if (!s.usable(c.name) || !endTransaction(s, commit, ended)) return failWith(c, s.failure);
    }
    c.out.integer(ended ? 1 : 0);
    return true;
}
bool commitMethod(Call& c) { return endMethod(c, true); }
bool rollbackMethod(Call& c) { return endMethod(c, false); }

// The guard's side (Tavrel::DB::Transaction): _transaction begins and
// gives the transaction's number; _end_transaction($number, $commit) ends
// it while it is still the one open: 1, or 0 when it had ended already.
bool transactionMethod(Call& c) {
    Session& s = *c.self->session;
    unsigned long serial = 0;
    {
        Lock held = lockSession(s);
        if (!s.mayWork(c.name) || !db::begin(s)) return failWith(c, s.failure);
        serial = s.transactions;
    }
    c.out.integer(static_cast<long long>(serial));
    return true;
}

bool endGuardedMethod(Call& c) {
    dTHXa(c.perl);
    Session& s = *c.self->session;
    if (c.count != 2) return failModule(c, state::kGeneral, "usage: _end_transaction(...)");
    auto serial = static_cast<unsigned long>(SvUV(c.args[0]));
    bool commit = SvTRUE(c.args[1]);
    bool ended = false;
    {
        Lock held = lockSession(s);
        if (!s.usable(commit ? "commit" : "rollback") || !endGuarded(s, serial, commit, ended))
            return failWith(c, s.failure);
    }
    c.out.integer(ended ? 1 : 0);
    return true;
}

bool autocommitMethod(Call& c) {
    dTHXa(c.perl);
    Session& s = *c.self->session;
    bool set = c.count > 0;
    bool want = set && SvTRUE(c.args[0]);
    Lock held = lockSession(s);
    if (!s.usable(c.name)) return failWith(c, s.failure);
    // Turning it on would commit: not while the server has ended the transaction.
    if (set && want && !s.mayWork(c.name)) return failWith(c, s.failure);
    if (set && !setAutocommit(s, want, "SQLSetConnectAttr")) return failWith(c, s.failure);
    bool on = true;
    if (!getAutocommit(s, on)) return failWith(c, s.failure);
    c.out.integer(on ? 1 : 0);
    return true;
}

bool warningsMethod(Call& c) {
    Session& s = *c.self->session;
    Lock held(s.rec->lock);  // reading them leaves them as they are
    for (int i = 0; i < s.warnings.count; ++i)
        c.out.warning(s.warnings, i);
    if (s.warnings.dropped > 0) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "%zu more informational records were dropped (%zu were kept)",
                      s.warnings.dropped, static_cast<std::size_t>(s.warnings.count));
        moduleError(c.scratch, "01000", message, s.warnings.call);
        c.out.warning(c.scratch, 0);
    }
    return true;
}

Holder* holderOf(pTHX_ SV* self, Kind kind, const char*& problem);

// _link: (lost, lost with a transaction open, transaction ended by the
// server), read as they are, for the reconnecting layer.
bool linkMethod(Call& c) {
    Session& s = *c.self->session;
    Lock held(s.rec->lock);
    c.out.integer(s.lost ? 1 : 0);
    c.out.integer(s.lostInTransaction ? 1 : 0);
    c.out.integer(s.ended ? 1 : 0);
    return true;
}

// _take($fresh): this object goes on over the fresh connection's session;
// the fresh object is left with the old one, and the statements made on the
// old one keep it and say so when used.
bool takeMethod(Call& c) {
    dTHXa(c.perl);
    const char* problem = nullptr;
    Holder* other = c.count == 1 ? holderOf(aTHX_ c.args[0], Kind::Connection, problem) : nullptr;
    if (other == nullptr || other == c.self)
        return failModule(c, state::kGeneral, "usage: _take($fresh_connection)");
    std::swap(c.self->session, other->session);
    Session& old = *other->session;
    Lock held(old.rec->lock);
    old.markLost("");
    copyText(old.lostText,
             "the connection to the server was lost and the object connected again: a statement "
             "prepared before that must be prepared again");
    return true;
}

bool disconnectMethod(Call& c) {
    Session& s = *c.self->session;
    Lock held = lockSession(s);
    db::disconnect(s);
    return true;
}

// ping([$seconds]): 1 or 0, never an error for a dead link.
bool pingMethod(Call& c) {
    double seconds = 2;
    if (c.count > 1) return failModule(c, state::kGeneral, "usage: $db->ping([$seconds])");
    if (c.count == 1 && !readSeconds(c, c.args[0], "ping's time-out", seconds)) return false;
    c.out.integer(db::ping(c.self->session, seconds) ? 1 : 0);
    return true;
}

// --- Tavrel::DB::Statement ---------------------------------------------

bool executeMethod(Call& c) {
    Statement& st = *c.self->statement;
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
    std::lock_guard<ModuleLock> held(s.rec->lock);
    st.bulkRunning = false;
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
    SV** pinned = nullptr;
    if (n > 0) {
        SV* keep = sv_2mortal(newSV(static_cast<STRLEN>(n) * sizeof(SV*)));
        pinned = reinterpret_cast<SV**>(SvPVX(keep));
        for (SSize_t i = 0; i < n; ++i) {
            SV** e = av_fetch(values, i, 0);
            pinned[i] = e != nullptr ? *e : &PL_sv_undef;
        }
        pinArguments(aTHX_ pinned, n);
    }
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
    bool set = c.count > 0;
    double seconds = 0;
    if (set && !readSeconds(c, c.args[0], "the time-out", seconds)) return false;
    Lock held = lockSession(*st.session);
    if (!st.usable(c.name)) return failWith(c, st.session->failure);
    if (set && !st.setTimeout(seconds)) return failWith(c, st.session->failure);
    c.out.number(st.timeout);
    return true;
}

bool statementFinishMethod(Call& c) {
    Statement& st = *c.self->statement;
    Lock held = lockSession(*st.session);
    if (st.dead) return true;
    ++st.generation;  // its result is closed now
    if (!st.drain()) return failWith(c, st.session->failure);
    return true;
}

// --- Tavrel::DB::Result --------------------------------------------------

// Locks the result's session; false when the result is no longer its
// statement's current one (the failure is then set on the session).
bool lockCurrent(Call& c, Lock& held) {
    db::Result& r = c.self->result;
    held = lockSession(*r.statement->session);
    return r.current(c.name);
}

// Lets the engine read a long value straight into a scalar's own buffer.
class ScalarSink final : public ValueSink {
public:
    ScalarSink(PerlInterpreter* perl, SV* sv) noexcept : perl_(perl), sv_(sv) {}
    char* room(std::size_t size, std::size_t keep) noexcept override {
        dTHXa(perl_);
        if (keep == 0) sv_setpvn(sv_, "", 0);  // a plain string, its own buffer
        SvCUR_set(sv_, keep);
        return SvGROW(sv_, size + 1);  // and the NUL a string ends with
    }
    // The value read into it: its length, as bytes.
    void finish(std::size_t length) noexcept {
        dTHXa(perl_);
        SvCUR_set(sv_, length);
        *SvEND(sv_) = '\0';
        SvPOK_only(sv_);
    }

private:
    PerlInterpreter* perl_;
    SV* sv_;
};

// Writes a value read for `column` into `sv`, which the engine may have
// filled already (through its sink).
void setValue(pTHX_ SV* sv, const Value& v, ScalarSink& sink, bool decode, const Column& column) {
    if (v.null) {
        sv_set_undef(sv);
        return;
    }
    if (v.sunk)
        sink.finish(v.length);
    else
        sv_setpvn(sv, v.length > 0 ? v.data : "", v.length);
    if (decode && !column.binary && needsDecoding(v.data, v.length))
        SvUTF8_on(sv);
    else
        SvUTF8_off(sv);
}

// An element of a kept row that can be written again unseen: only the row
// holds it, and it is a plain scalar (no magic, no reference, not read-only).
bool plainElement(SV* sv) {
    return sv != nullptr && SvREFCNT(sv) == 1 && SvTYPE(sv) <= SVt_PVNV && !SvROK(sv) &&
           !SvREADONLY(sv) && !SvMAGICAL(sv);
}

// The array handed out last can be filled again when the script let go of
// it: nothing but the holder counts it, no weak reference or other magic,
// not blessed, still one plain scalar per column.
bool reusableRow(pTHX_ AV* row, std::size_t columns) {
    if (row == nullptr || SvREFCNT(row) != 1 || SvMAGIC(row) != nullptr || SvOBJECT(row) ||
        SvREADONLY(row) || !AvREAL(row) || AvREIFY(row) ||
        static_cast<std::size_t>(AvFILLp(row) + 1) != columns)
        return false;
    SV** element = AvARRAY(row);
    for (std::size_t i = 0; i < columns; ++i)
        if (!plainElement(element[i])) return false;
    return true;
}

// The next row as an array reference: the array handed out last, filled
// again in place when no one else can see it, else a new one, kept for the
// next call. Values go in under the lock; an array let go of is freed with
// the caller's temporaries, after the call (blessed or tied, it may run
// Perl code as it goes).
bool arrayMethod(Call& c) {
    dTHXa(c.perl);
    db::Result& r = c.self->result;
    Statement& st = *r.statement;
    AV* previous = nullptr;  // released after the lock
    AV* row = nullptr;
    {
        Lock held(st.session->rec->lock);
        st.session->warnings.count = 0;
        if (!r.current(c.name)) return failWith(c, st.session->failure);
        const std::vector<Column>& columns = st.reader.columns();
        const std::size_t count = columns.size();
        int got = st.advance();
        if (got < 0) return failWith(c, st.session->failure);
        if (got == 0) {
            c.out.none();
            return true;
        }
        const bool reuse = reusableRow(aTHX_ c.self->lastRow, count);
        if (reuse) {
            row = c.self->lastRow;
        } else {
            row = newAV();
            sv_2mortal(reinterpret_cast<SV*>(row));  // freed with the call's temporaries on failure
            if (count > 0) av_extend(row, static_cast<SSize_t>(count) - 1);
            for (std::size_t i = 0; i < count; ++i)
                AvARRAY(row)[++AvFILLp(row)] = newSV(0);
        }
        const bool decode = st.session->utf8;
        for (std::size_t i = 0; i < count; ++i) {
            SV* sv = AvARRAY(row)[i];
            ScalarSink sink(aTHX, sv);
            Value v;
            if (!st.value(i, v, &sink)) return failWith(c, st.session->failure);
            setValue(aTHX_ sv, v, sink, decode, columns[i]);
        }
        if (!reuse) {
            SvREFCNT_inc_simple_void_NN(row);  // the holder's, beside the mortal one
            previous = c.self->lastRow;
            c.self->lastRow = row;
        }
    }
    c.out.adopt(newRV_inc(reinterpret_cast<SV*>(row)));
    if (previous != nullptr) sv_2mortal(reinterpret_cast<SV*>(previous));
    return true;
}

bool rowMethod(Call& c, RowShape shape) {
    db::Result& r = c.self->result;
    Statement& st = *r.statement;
    Lock held(st.session->rec->lock);
    st.session->warnings.count = 0;
    if (!r.current(c.name)) return failWith(c, st.session->failure);
    int got = st.fetch(shape, c.out);
    if (got < 0) return failWith(c, st.session->failure);
    if (got == 0) c.out.none();
    return true;
}

bool hashMethod(Call& c) { return rowMethod(c, RowShape::Hash); }

bool allRowsMethod(Call& c, RowShape shape) {
    Statement& st = *c.self->result.statement;
    Lock held;
    if (!lockCurrent(c, held)) return failWith(c, st.session->failure);
    c.out.openArray();
    for (;;) {
        int got = st.fetch(shape, c.out);
        if (got < 0) return failWith(c, st.session->failure);
        if (got == 0) break;
    }
    c.out.close();
    return true;
}

bool arraysMethod(Call& c) { return allRowsMethod(c, RowShape::Array); }
bool hashesMethod(Call& c) { return allRowsMethod(c, RowShape::Hash); }

// The names in list context; their number otherwise (a list's last
// element, what a plain list would give, is no use).
bool columnsMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = *c.self->result.statement;
    Lock held;
    if (!lockCurrent(c, held)) return failWith(c, st.session->failure);
    if (GIMME_V != G_LIST) {
        c.out.integer(static_cast<long long>(st.reader.columns().size()));
        return true;
    }
    bool decode = st.session->utf8;
    for (const Column& col : st.reader.columns())
        c.out.value(col.name.data(), col.name.size(), decode);
    return true;
}

bool columnInfoMethod(Call& c) {
    Statement& st = *c.self->result.statement;
    Lock held;
    if (!lockCurrent(c, held)) return failWith(c, st.session->failure);
    if (!st.typeNames()) return failWith(c, st.session->failure);
    bool decode = st.session->utf8;
    for (const Column& col : st.reader.columns()) {
        c.out.openHash();
        c.out.key("name", 4, false);
        c.out.value(col.name.data(), col.name.size(), decode);
        c.out.key("type", 4, false);
        c.out.integer(col.type);
        c.out.key("type_name", 9, false);
        c.out.value(col.typeName.data(), col.typeName.size(), decode);
        c.out.key("size", 4, false);
        c.out.integer(static_cast<long long>(col.size));
        c.out.key("scale", 5, false);
        c.out.integer(col.scale);
        c.out.key("nullable", 8, false);
        if (col.nullable == SQL_NULLABLE_UNKNOWN)
            c.out.none();
        else
            c.out.integer(col.nullable == SQL_NULLABLE ? 1 : 0);
        c.out.close();
    }
    return true;
}

bool rowsMethod(Call& c) {
    Statement& st = *c.self->result.statement;
    Lock held;
    if (!lockCurrent(c, held)) return failWith(c, st.session->failure);
    SQLLEN rows = -1;
    if (!st.rowCount(rows)) return failWith(c, st.session->failure);
    c.out.integer(rows);
    return true;
}

bool moreMethod(Call& c) {
    Statement& st = *c.self->result.statement;
    Lock held;
    if (!lockCurrent(c, held)) return failWith(c, st.session->failure);
    bool has = false;
    if (!st.more(has)) return failWith(c, st.session->failure);
    c.out.integer(has ? 1 : 0);
    return true;
}

// Scalars fetch can write without dying: plain ones (tied ones too: their
// STORE runs after the lock is let go), not read-only.
bool writable(pTHX_ SV* sv) { return SvTYPE(sv) <= SVt_PVMG && !SvREADONLY(sv); }

bool bindMethod(Call& c) {
    dTHXa(c.perl);
    db::Result& r = c.self->result;
    Statement& st = *r.statement;
    std::size_t columns = 0;
    {
        Lock held = lockSession(*st.session);
        if (!r.current(c.name)) return failWith(c, st.session->failure);
        columns = st.reader.columns().size();
    }
    if (static_cast<std::size_t>(c.count) != columns) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "bind takes one scalar reference per column: the result has %zu, %d given",
                      columns, static_cast<int>(c.count));
        return failModule(c, state::kCountField, message);
    }
    for (I32 i = 0; i < c.count; ++i) {
        SV* arg = c.args[i];
        if (!SvROK(arg) || !writable(aTHX_ SvRV(arg)))
            return failModule(c, state::kGeneral, "bind takes references to writable scalars");
    }
    AV* targets = newAV();
    if (c.count > 0) av_extend(targets, c.count - 1);
    for (I32 i = 0; i < c.count; ++i)
        av_push(targets, SvREFCNT_inc_simple_NN(SvRV(c.args[i])));
    if (c.self->bound != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(c.self->bound));
    c.self->bound = targets;
    c.out.integer(c.count);
    return true;
}

// Writes the next row into the bound scalars: 1, or undef at the end. The
// values go in under the lock with no magic; set magic runs after it.
bool fetchMethod(Call& c) {
    dTHXa(c.perl);
    db::Result& r = c.self->result;
    Statement& st = *r.statement;
    AV* targets = c.self->bound;
    if (targets == nullptr) return failModule(c, state::kSequence, "fetch needs bind first");
    // Kept for the call: a tied target's STORE may bind others meanwhile.
    sv_2mortal(SvREFCNT_inc_simple_NN(reinterpret_cast<SV*>(targets)));
    const SSize_t count = av_top_index(targets) + 1;
    SV** target = AvARRAY(targets);
    for (SSize_t i = 0; i < count; ++i) {
        if (!writable(aTHX_ target[i]))
            return failModule(c, state::kGeneral, "a bound scalar is not writable");
        // A reference it holds goes now, so that no DESTROY runs under the lock.
        if (SvROK(target[i])) sv_set_undef(target[i]);
    }
    int got = 0;
    {
        Lock held(st.session->rec->lock);
        st.session->warnings.count = 0;
        if (!r.current(c.name)) return failWith(c, st.session->failure);
        if (static_cast<std::size_t>(count) != st.reader.columns().size())
            return failModule(c, state::kCountField, "the bound scalars do not match the columns");
        got = st.advance();
        if (got < 0) return failWith(c, st.session->failure);
        const bool decode = st.session->utf8;
        const std::vector<Column>& columns = st.reader.columns();
        for (SSize_t i = 0; got > 0 && i < count; ++i) {
            SV* sv = target[i];
            ScalarSink sink(aTHX, sv);
            Value v;
            if (!st.value(static_cast<std::size_t>(i), v, &sink))
                return failWith(c, st.session->failure);
            setValue(aTHX_ sv, v, sink, decode, columns[static_cast<std::size_t>(i)]);
        }
    }
    if (got == 0) {
        c.out.none();
        return true;
    }
    for (SSize_t i = 0; i < count; ++i)
        SvSETMAGIC(target[i]);
    c.out.yes();
    return true;
}

bool strategyMethod(Call& c) {
    db::Result& r = c.self->result;
    Statement& st = *r.statement;
    std::string text;
    {
        Lock held = lockSession(*st.session);
        if (!r.current(c.name)) return failWith(c, st.session->failure);
        if (!st.strategy(text)) return failWith(c, st.session->failure);
    }
    c.out.text(text.data(), text.size());
    return true;
}

bool resultFinishMethod(Call& c) {
    db::Result& r = c.self->result;
    Statement& st = *r.statement;
    Lock held = lockSession(*st.session);
    bool mine = !r.finished && st.generation == r.generation && !st.dead;
    r.finished = true;
    if (mine && !st.drain()) return failWith(c, st.session->failure);
    return true;
}

// --- Registration ---------------------------------------------------------

struct Method {
    const char* name;  // full name of the subroutine
    const char* shortName;
    int invocant;  // 0: a class name; else the Kind + 1 of the object
    bool (*work)(Call&);
};

constexpr int kClass = 0;
constexpr int kOnConnection = 1 + static_cast<int>(Kind::Connection);
constexpr int kOnStatement = 1 + static_cast<int>(Kind::Statement);
constexpr int kOnResult = 1 + static_cast<int>(Kind::Result);

const Method kMethods[] = {
    {"Tavrel::DB::_connect", "connect", kClass, connectMethod},
    {"Tavrel::DB::adopt", "adopt", kClass, adoptMethod},
    {"Tavrel::DB::do", "do", kOnConnection, doMethod},
    {"Tavrel::DB::query", "query", kOnConnection, queryMethod},
    {"Tavrel::DB::prepare", "prepare", kOnConnection, prepareMethod},
    {"Tavrel::DB::tables", "tables", kOnConnection, tablesMethod},
    {"Tavrel::DB::columns", "columns", kOnConnection, columnsCatalogMethod},
    {"Tavrel::DB::primary_keys", "primary_keys", kOnConnection, primaryKeysMethod},
    {"Tavrel::DB::foreign_keys", "foreign_keys", kOnConnection, foreignKeysMethod},
    {"Tavrel::DB::indexes", "indexes", kOnConnection, indexesMethod},
    {"Tavrel::DB::type_info", "type_info", kOnConnection, typeInfoMethod},
    {"Tavrel::DB::info", "info", kOnConnection, infoMethod},
    {"Tavrel::DB::ping", "ping", kOnConnection, pingMethod},
    {"Tavrel::DB::_drivers", "drivers", kClass, driversMethod},
    {"Tavrel::DB::_data_sources", "data_sources", kClass, dataSourcesMethod},
    {"Tavrel::DB::begin", "begin", kOnConnection, beginMethod},
    {"Tavrel::DB::commit", "commit", kOnConnection, commitMethod},
    {"Tavrel::DB::rollback", "rollback", kOnConnection, rollbackMethod},
    {"Tavrel::DB::_transaction", "transaction", kOnConnection, transactionMethod},
    {"Tavrel::DB::_end_transaction", "transaction", kOnConnection, endGuardedMethod},
    {"Tavrel::DB::autocommit", "autocommit", kOnConnection, autocommitMethod},
    {"Tavrel::DB::warnings", "warnings", kOnConnection, warningsMethod},
    {"Tavrel::DB::disconnect", "disconnect", kOnConnection, disconnectMethod},
    {"Tavrel::DB::_link", "_link", kOnConnection, linkMethod},
    {"Tavrel::DB::_take", "_take", kOnConnection, takeMethod},
    {"Tavrel::DB::Statement::execute", "execute", kOnStatement, executeMethod},
    {"Tavrel::DB::Statement::execute_many", "execute_many", kOnStatement, executeManyMethod},
    {"Tavrel::DB::Statement::types", "types", kOnStatement, typesMethod},
    {"Tavrel::DB::Statement::timeout", "timeout", kOnStatement, timeoutMethod},
    {"Tavrel::DB::Statement::finish", "finish", kOnStatement, statementFinishMethod},
    {"Tavrel::DB::Result::array", "array", kOnResult, arrayMethod},
    {"Tavrel::DB::Result::hash", "hash", kOnResult, hashMethod},
    {"Tavrel::DB::Result::arrays", "arrays", kOnResult, arraysMethod},
    {"Tavrel::DB::Result::hashes", "hashes", kOnResult, hashesMethod},
    {"Tavrel::DB::Result::columns", "columns", kOnResult, columnsMethod},
    {"Tavrel::DB::Result::column_info", "column_info", kOnResult, columnInfoMethod},
    {"Tavrel::DB::Result::rows", "rows", kOnResult, rowsMethod},
    {"Tavrel::DB::Result::more", "more", kOnResult, moreMethod},
    {"Tavrel::DB::Result::finish", "finish", kOnResult, resultFinishMethod},
    {"Tavrel::DB::Result::bind", "bind", kOnResult, bindMethod},
    {"Tavrel::DB::Result::fetch", "fetch", kOnResult, fetchMethod},
    {"Tavrel::DB::Result::strategy", "strategy", kOnResult, strategyMethod},
};

// The invocant's holder, or the reason it cannot be used.
Holder* holderOf(pTHX_ SV* self, Kind kind, const char*& problem) {
    problem = "not an object of this class";
    if (!SvROK(self)) return nullptr;
    MAGIC* mg = mg_findext(SvRV(self), PERL_MAGIC_ext, &holderVtbl);
    if (mg == nullptr || mg->mg_ptr == nullptr) return nullptr;
    auto* h = reinterpret_cast<Holder*>(mg->mg_ptr);
    if (h->kind != kind) return nullptr;
    if (h->generation != forkGeneration.load()) {
        problem = "object belongs to another process";
        return nullptr;
    }
    if (h->perl != aTHX) {
        problem = "object belongs to another thread";
        return nullptr;
    }
    return h;
}

bool dispatch(pTHX_ const Method& m, Holder* self, SV** args, I32 count, Results& out) noexcept {
    // Large and kept off the per-row path's stack: only written on an error.
    static thread_local Diagnostics scratch;
    Call c{aTHX, self, args, count, out, m.shortName, scratch};
    pinArguments(aTHX_ args, count);  // may run Perl code, which may die
    // A statement's and a result's errors carry the statement's text.
    const Statement* st = self == nullptr                 ? nullptr
                          : self->kind == Kind::Statement ? self->statement.get()
                          : self->kind == Kind::Result    ? self->result.statement.get()
                                                          : nullptr;
    if (st != nullptr && !st->text.empty())
        c.sql = SqlText{st->text.data(), st->text.size(), st->session->utf8};
    try {
        return m.work(c);
    } catch (...) {
        return failModule(c, state::kMemory, "out of memory");
    }
}

// Dies with a Tavrel::DB::Error, which first learns the script's file and
// line (found in Perl, as croak finds them). For a caller with no C++
// object alive: the Perl code may die too.
[[noreturn]] void throwError(pTHX_ SV* error) {
    // Tavrel::DB::Error is loaded with Tavrel::DB; a script that made an
    // object without it (adopt) gets the error without a location.
    if (CV* locate = get_cv("Tavrel::DB::Error::_locate", 0)) {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        XPUSHs(error);
        PUTBACK;
        call_sv(reinterpret_cast<SV*>(locate), G_DISCARD);
        FREETMPS;
        LEAVE;
    }
    croak_sv(error);
}

void xsMethod(pTHX_ CV* cv) {
    dXSARGS;
    const Method& m = kMethods[XSANY.any_i32];
    const char* problem = nullptr;
    Holder* self = nullptr;
    if (items < 1) {
        problem = "called without an invocant";
    } else if (m.invocant != kClass) {
        self = holderOf(aTHX_ ST(0), static_cast<Kind>(m.invocant - 1), problem);
        if (self != nullptr) problem = nullptr;
    }
    // Callbacks run with no lock held and may call anything; code that
    // interrupted a locked part (a signal handler) must not wait on a lock.
    CallState& call = callState();
    int locksAtStart = call.locks->held();
    if (problem == nullptr && locksAtStart > 0) problem = kReentered;

    // The arguments are copied off the stack, where the results go.
    I32 count = items > 0 ? items - 1 : 0;
    SV** args = nullptr;
    if (count > 0) {
        SV* keep = sv_2mortal(newSV(static_cast<STRLEN>(count) * sizeof(SV*)));
        args = reinterpret_cast<SV**>(SvPVX(keep));
        for (I32 i = 0; i < count; ++i)
            args[i] = ST(i + 1);
    }
    SP -= items;
    HostStack stack{aTHX, SP, SP - PL_stack_base};
    Results out(stack);
    bool ok = false;
    if (problem != nullptr) {
        static thread_local Diagnostics scratch;
        moduleError(scratch, state::kGeneral, problem, m.shortName);
        out.error(scratch);
    } else {
        // Ended by the scope's end also when Perl code run by the call (tie,
        // overload, a signal handler) dies.
        ENTER;
        enterCall(aTHX_ call, locksAtStart);
        ok = dispatch(aTHX_ m, self, args, count, out);
        PL_stack_sp = stack.sp;
        LEAVE;
        raiseKeptDie(aTHX_ call);
    }
    PL_stack_sp = stack.sp;
    // Every C++ object of the call is gone: dying now skips no destructor.
    if (!ok) throwError(aTHX_ * PL_stack_sp);
}

// Tavrel::DB->binary($bytes): a read-only copy of the value, marked. It
// uses no connection, so it is no operation of the module's and runs
// anywhere, a callback inside a call included. A reference cannot be bytes
// (an object that converts to a string gives its string, converted now).
void xsBinary(pTHX_ CV*) {
    dXSARGS;
    SV* arg = items > 1 ? ST(1) : &PL_sv_undef;
    if (SvGMAGICAL(arg)) arg = sv_mortalcopy(arg);  // read once
    SV* value = SvROK(arg) ? plainText(aTHX_ arg) : arg;
    if (value == nullptr || items > 2) {
        char message[120] = "usage: Tavrel::DB->binary($bytes)";
        if (value == nullptr)
            std::snprintf(message, sizeof message,
                          "binary takes bytes, not a reference (%s): pass its contents",
                          sv_reftype(SvRV(arg), TRUE));
        static thread_local Diagnostics scratch;
        moduleError(scratch, state::kGeneral, message, "binary");
        SP -= items;
        HostStack stack{aTHX, SP, SP - PL_stack_base};
        Results out(stack);
        out.error(scratch);
        PL_stack_sp = stack.sp;
        throwError(aTHX_ * PL_stack_sp);
    }
    SV* inner = newSV(0);
    if (SvOK(value)) sv_copypv(inner, value);  // no magic or conversion is left to run
    sv_magicext(inner, nullptr, PERL_MAGIC_ext, &binaryMark, nullptr, 0);
    SV* object = sv_bless(newRV_noinc(inner), gv_stashpvs("Tavrel::DB::Binary", GV_ADD));
    SvREADONLY_on(inner);
    ST(0) = sv_2mortal(object);
    XSRETURN(1);
}

}  // namespace

void bootDb(pTHX) {
    std::call_once(forkWatch,
                   [] { pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
    I32 index = 0;
    for (const Method& m : kMethods) {
        CV* sub = newXS(m.name, xsMethod, __FILE__);
        CvXSUBANY(sub).any_i32 = index++;
    }
    newXS("Tavrel::DB::binary", xsBinary, __FILE__);
}

}  // namespace tavrel
