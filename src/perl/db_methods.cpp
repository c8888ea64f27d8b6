// The methods of Tavrel::DB: connecting, running statements, transactions.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "db/cache.h"
#include "db/getinfo.h"
#include "db/ping.h"
#include "flat/connection.h"
#include "odbc/enumerate.h"
#include "perl/arguments.h"
#include "perl/objects.h"

namespace tavrel {

namespace {

using namespace tavrel::db;

// A holder for a new connection, with its statement cache of `size`.
Holder* connectionHolder(pTHX_ SessionRef s, std::size_t size) noexcept {
    Holder* h = newHolder(aTHX_ Kind::Connection);
    if (h == nullptr) return nullptr;
    h->session = std::move(s);
    // Without memory for it, nothing is kept.
    if (size > 0) h->cache.reset(new (std::nothrow) StatementCache(size));
    return h;
}

bool connectMethod(Call& c) {
    dTHXa(c.perl);
    // _connect(class, connection, login_timeout, query_timeout, autocommit, utf8,
    //          max_value_bytes, fetch, class to bless into, statement_cache, typed)
    if (c.count != 10) return failModule(c, state::kGeneral, "usage: _connect(...)");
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
    o.typed = SvTRUE(c.args[9]);
    SV* cacheArg = c.args[8];
    const NV cacheSize =
        SvOK(cacheArg) && !SvROK(cacheArg) && looks_like_number(cacheArg) ? SvNV(cacheArg) : -1;
    if (!(cacheSize >= 0 && cacheSize <= 1e6 &&
          cacheSize == static_cast<NV>(static_cast<long>(cacheSize))))
        return failModule(c, state::kGeneral,
                          "statement_cache must be a whole number of statements, 0 or more "
                          "(0: none kept)");
    SessionRef s = db::connect(o, c.scratch);
    if (!s) return failWith(c, c.scratch);
    return pushNewObject(
        c, connectionHolder(aTHX_ std::move(s), static_cast<std::size_t>(cacheSize)), cls);
}

bool adoptMethod(Call& c) {
    dTHXa(c.perl);
    if (c.count != 1) return failModule(c, state::kGeneral, "usage: Tavrel::DB->adopt($number)");
    SV* arg = c.args[0];
    long long number = SvOK(arg) && looks_like_number(arg) ? static_cast<long long>(SvIV(arg)) : -1;
    SessionRef s;
    {
        // The flat connection's link, under its lock while the session
        // learns the driver.
        ConnectionUse use = lookupUserConnection(number);
        if (use.isUser())
            s = db::attach(use.shared(), c.scratch);
        else
            db::moduleError(c.scratch, state::kClosed, db::kClosedMessage, "adopt");
    }
    if (!s) return failWith(c, c.scratch);
    return pushNewObject(c, connectionHolder(aTHX_ std::move(s), StatementCache::kDefaultSize),
                         "Tavrel::DB");
}

// do, query and prepare: a new statement of the session; prepare's is of
// class `statementClass`.
enum class Run { Do, Query, Prepare };

bool runText(Call& c, Run how, const char* statementClass = "Tavrel::DB::Statement") {
    Session& s = *c.self->session;
    const char* sql = nullptr;
    std::size_t length = 0;
    Param* params = nullptr;
    if (!readSql(c, s.utf8, sql, length)) return false;
    if (how == Run::Prepare && c.count > 0)
        return failModule(c, state::kGeneral, "prepare takes the SQL text only");
    if (!readParams(c, s.utf8, params)) return false;
    StatementRef st;
    StatementRef dropped;  // pushed out of the cache: let go after the lock
    Holder* h = nullptr;
    {
        Lock held = lockSession(s);
        if (!s.mayWork(c.name)) return failWith(c, s.failure);
        StatementCache* cache = how == Run::Prepare ? nullptr : c.self->cache.get();
        // Only a text run prepared is kept; none is taken while a cancel is
        // still inside the driver.
        const bool cached = cache != nullptr && runsPrepared(s, sql, length, params, c.count) &&
                            cancelsInFlight(s.cancels) == 0;
        if (cached) st = cache->take(sql, length);
        bool ok = false;
        if (st) {
            ok = st->execute(params, c.count);
        } else {
            st = newStatement(c.self->session, s.failure);
            if (st) st->remember(sql, length);
            ok = st && st->open();
            if (ok)
                ok = how == Run::Prepare ? st->prepare(sql, length)
                                         : st->run(sql, length, params, c.count);
            if (ok && cached) cache->keep(st, dropped);
        }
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
    return pushNewObject(c, h, how == Run::Prepare ? statementClass : "Tavrel::DB::Result");
}

bool doMethod(Call& c) { return runText(c, Run::Do); }
bool queryMethod(Call& c) { return runText(c, Run::Query); }
bool prepareMethod(Call& c) { return runText(c, Run::Prepare); }
// A reconnecting connection's statements reconnect it before they run.
bool prepareReconnectingMethod(Call& c) {
    return runText(c, Run::Prepare, "Tavrel::DB::Reconnecting::Statement");
}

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
    // A call without the table it needs is refused here, the same under
    // both driver managers: unixODBC refuses it (HY009) before the driver,
    // iODBC hands it on to the driver, whose answers differ.
    const bool keys = m.kind == CatalogKind::ForeignKeys;
    if ((m.kind == CatalogKind::PrimaryKeys || m.kind == CatalogKind::Statistics || keys) &&
        r.texts[2].text == nullptr && (!keys || r.texts[5].text == nullptr)) {
        std::snprintf(message, sizeof message, "%s needs the %s option", c.name,
                      keys ? "pk_table or the fk_table" : "table");
        return failModule(c, state::kNullArgument, message);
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
    Lock held = lockSession(s, Warnings::Keep);  // reading them leaves them as they are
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

// _link: (lost, lost with a transaction open, transaction ended by the
// server), read as they are, for the reconnecting layer.
bool linkMethod(Call& c) {
    Session& s = *c.self->session;
    Lock held = lockSession(s, Warnings::Keep);
    c.out.integer(s.lost ? 1 : 0);
    c.out.integer(s.lostInTransaction ? 1 : 0);
    c.out.integer(s.ended ? 1 : 0);
    return true;
}

// _take($fresh): this object goes on over the fresh connection's session;
// the fresh object is left with the old one, whose statements move to the
// new one on their next execution (Statement::follow).
bool takeMethod(Call& c) {
    dTHXa(c.perl);
    const char* problem = nullptr;
    Holder* other = c.count == 1 ? holderOf(aTHX_ c.args[0], Kind::Connection, problem) : nullptr;
    if (other == nullptr || other == c.self)
        return failModule(c, state::kGeneral, "usage: _take($fresh_connection)");
    std::swap(c.self->session, other->session);
    // The kept statements belong to their session: they go with the old one.
    std::swap(c.self->cache, other->cache);
    Session& old = *other->session;
    Lock held = lockSession(old, Warnings::Keep);
    old.markLost("");
    old.successor = c.self->session;
    old.replaced.store(true, std::memory_order_release);
    return true;
}

bool disconnectMethod(Call& c) {
    Session& s = *c.self->session;
    {
        Lock held = lockSession(s);
        db::disconnect(s);
    }
    // Closed with the connection; they go now, each taking the lock.
    if (c.self->cache) c.self->cache->clear();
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

const Method kMethods[] = {
    {"Tavrel::DB::_connect", "connect", kClass, connectMethod},
    {"Tavrel::DB::adopt", "adopt", kClass, adoptMethod},
    {"Tavrel::DB::do", "do", on(Kind::Connection), doMethod},
    {"Tavrel::DB::query", "query", on(Kind::Connection), queryMethod},
    {"Tavrel::DB::prepare", "prepare", on(Kind::Connection), prepareMethod},
    {"Tavrel::DB::Reconnecting::_prepare", "prepare", on(Kind::Connection),
     prepareReconnectingMethod},
    {"Tavrel::DB::tables", "tables", on(Kind::Connection), tablesMethod},
    {"Tavrel::DB::columns", "columns", on(Kind::Connection), columnsCatalogMethod},
    {"Tavrel::DB::primary_keys", "primary_keys", on(Kind::Connection), primaryKeysMethod},
    {"Tavrel::DB::foreign_keys", "foreign_keys", on(Kind::Connection), foreignKeysMethod},
    {"Tavrel::DB::indexes", "indexes", on(Kind::Connection), indexesMethod},
    {"Tavrel::DB::type_info", "type_info", on(Kind::Connection), typeInfoMethod},
    {"Tavrel::DB::info", "info", on(Kind::Connection), infoMethod},
    {"Tavrel::DB::ping", "ping", on(Kind::Connection), pingMethod},
    {"Tavrel::DB::_drivers", "drivers", kClass, driversMethod},
    {"Tavrel::DB::_data_sources", "data_sources", kClass, dataSourcesMethod},
    {"Tavrel::DB::begin", "begin", on(Kind::Connection), beginMethod},
    {"Tavrel::DB::commit", "commit", on(Kind::Connection), commitMethod},
    {"Tavrel::DB::rollback", "rollback", on(Kind::Connection), rollbackMethod},
    {"Tavrel::DB::_transaction", "transaction", on(Kind::Connection), transactionMethod},
    {"Tavrel::DB::_end_transaction", "transaction", on(Kind::Connection), endGuardedMethod},
    {"Tavrel::DB::autocommit", "autocommit", on(Kind::Connection), autocommitMethod},
    {"Tavrel::DB::warnings", "warnings", on(Kind::Connection), warningsMethod},
    {"Tavrel::DB::disconnect", "disconnect", on(Kind::Connection), disconnectMethod},
    {"Tavrel::DB::_link", "_link", on(Kind::Connection), linkMethod},
    {"Tavrel::DB::_take", "_take", on(Kind::Connection), takeMethod},
};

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
    ST(0) = sv_2mortal(newBinary(aTHX_ value));
    XSRETURN(1);
}

}  // namespace

void bootDbMethods(pTHX) {
    registerMethods(aTHX_ kMethods);
    newXS("Tavrel::DB::binary", xsBinary, __FILE__);
}

}  // namespace tavrel
