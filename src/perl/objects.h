// The objects of Tavrel::DB as Perl holds them, and what every method of
// theirs shares: the call it runs in, its failures, the session's lock.
// Each object is a blessed reference to a scalar carrying a Holder in its
// magic; the holder remembers the interpreter and the process generation
// that made it, so that a copy inherited by a thread or a forked child is
// inert.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "db/cache.h"
#include "db/session.h"
#include "db/statement.h"

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include "perl/host.h"
#include "perl/rows.h"

namespace tavrel {

enum class Kind { Connection, Statement, Result };

// What one object of Tavrel::DB, Tavrel::DB::Statement or
// Tavrel::DB::Result holds.
struct Holder {
    Kind kind;
    PerlInterpreter* perl;
    unsigned generation;
    db::SessionRef session;      // a connection's
    db::StatementRef statement;  // a statement's
    RowState rows;               // a result's Perl side (rows.h)
    db::Execution execution;     // a result's; declared last: it goes first, closing its cursor
    Holder* nextInherited = nullptr;  // in the inherited or the deferred list
    // A connection's statements kept for query and do (null: none kept).
    std::unique_ptr<db::StatementCache> cache;
};

// A new holder of this kind for this interpreter; null when memory runs out.
Holder* newHolder(pTHX_ Kind kind) noexcept;
// The holder of `self` when it is an object of this kind made by this
// interpreter in this process; else null, and `problem` says why.
Holder* holderOf(pTHX_ SV* self, Kind kind, const char*& problem);
// A holder for a new result of the statement: the result is its current one.
Holder* newResultHolder(pTHX_ const db::StatementRef& st) noexcept;

// One method call: its invocant's holder, its arguments (after the
// invocant, pinned), the results it answers with.
struct Call {
    PerlInterpreter* perl;
    Holder* self;
    SV** args;
    I32 count;
    Results& out;
    const char* name;      // the method's, for its errors
    Diagnostics& scratch;  // for errors found without a session's lock
    SqlText sql = {};      // the statement's text, for its errors
    long long row = 0;     // execute_many: the row being read, named in its errors
};

// Every failure of a method ends here: the results are replaced by one
// Tavrel::DB::Error, which the call then dies with. Always false.
bool failWith(Call& c, const Diagnostics& d);
// A failure the module found itself.
bool failModule(Call& c, const char* state, const char* message);
// The same with a text that names the place it concerns (printf `format`
// over `place` and `detail`).
bool failAt(Call& c, const char* state, const char* format, int place, const char* detail = "");

// Wraps the holder as an object of `cls`, the call's one result; a null
// holder (memory ran out) fails.
bool pushNewObject(Call& c, Holder* h, const char* cls);

// The one way a method locks its session. The warnings a method leaves are
// those of its own call: they are cleared as the lock is taken, except by
// the method that reads them.
using Lock = std::unique_lock<ModuleLock>;
enum class Warnings { Clear, Keep };
// A method runs alone on its connection: a fetch running ahead for a result
// is waited for, except by the methods that read that result's next rows.
enum class Purpose { Other, NextRows };
inline Lock lockSession(db::Session& s, Warnings warnings = Warnings::Clear,
                        const db::Statement* reading = nullptr) {
    Lock held(s.link->lock);
    if (warnings == Warnings::Clear) s.warnings.clear();
    s.link->settleChildren(reading);
    return held;
}
// Locks a result's session, for a method of Tavrel::DB::Result: false (the
// failure given to failWith) when the result is no longer its statement's
// current one, or the session is closed. Inline: every row read takes it.
inline bool lockCurrent(Call& c, Lock& held, Purpose purpose = Purpose::Other) {
    db::Execution& r = c.self->execution;
    db::Session& s = *r.statement->session;
    held = lockSession(s, Warnings::Clear,
                       purpose == Purpose::NextRows ? r.statement.get() : nullptr);
    return r.current(c.name) || failWith(c, s.failure);
}

// A method of one of the classes; `invocant` is kClass for a class method,
// else the kind of object it is called on.
constexpr int kClass = 0;
constexpr int on(Kind k) { return 1 + static_cast<int>(k); }
struct Method {
    const char* name;  // full name of the subroutine
    const char* shortName;
    int invocant;
    bool (*work)(Call&);
};

// Registers each as an XSUB that checks the invocant and runs the method
// inside the module's call frame.
void registerMethods(pTHX_ const Method* methods, std::size_t count);
template <std::size_t N>
void registerMethods(pTHX_ const Method (&methods)[N]) {
    registerMethods(aTHX_ methods, N);
}

// Dies with a Tavrel::DB::Error, which first learns the script's file and
// line. For a caller with no C++ object alive: the Perl code may die too.
[[noreturn]] void throwError(pTHX_ SV* error);

// Each class's methods, registered at the bootstrap.
void bootDbMethods(pTHX);         // db_methods.cpp
void bootStatementMethods(pTHX);  // statement_methods.cpp
void bootResultMethods(pTHX);     // result_methods.cpp

}  // namespace tavrel
