// The lifetime of Tavrel::DB's objects (holders, their magic, the fork and
// thread guard), the frame every method runs in, and its failures.
#include "perl/objects.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <new>

#include <pthread.h>

#include "perl/arguments.h"

namespace tavrel {

namespace {

// Counts forks: a child sees a number its parent's objects do not hold.
std::atomic<unsigned> forkGeneration{0};
std::once_flag forkWatch;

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
        db::Session& s = *h->session;
        Lock held = lockSession(s, Warnings::Keep);
        if (s.link->lock.abandoned()) db::disconnect(s);
    }
    h->rows.release(aTHX);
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

SV* wrap(pTHX_ Holder* h, const char* cls) {
    SV* inner = newSV(0);
    sv_magicext(inner, nullptr, PERL_MAGIC_ext, &holderVtbl, reinterpret_cast<char*>(h), 0);
    SV* object = sv_bless(newRV_noinc(inner), gv_stashpv(cls, GV_ADD));
    SvREADONLY_on(inner);
    return object;
}

// Runs the method. Nothing below is meant to throw; should anything, it is
// reported as what it is, through the one error path, rather than let
// unwind through the interpreter.
bool dispatch(pTHX_ const Method& m, Holder* self, SV** args, I32 count, Results& out) noexcept {
    // Large and kept off the per-row path's stack: only written on an error.
    static thread_local Diagnostics scratch;
    Call c{aTHX, self, args, count, out, m.shortName, scratch};
    pinArguments(aTHX_ args, count);  // may run Perl code, which may die
    // A statement's and a result's errors carry the statement's text.
    const db::Statement* st = self == nullptr                 ? nullptr
                              : self->kind == Kind::Statement ? self->statement.get()
                              : self->kind == Kind::Result    ? self->execution.statement.get()
                                                              : nullptr;
    if (st != nullptr && !st->text.empty())
        c.sql = SqlText{st->text.data(), st->text.size(), st->session->utf8};
    try {
        return m.work(c);
    } catch (const std::bad_alloc&) {
        return failModule(c, db::state::kMemory, "out of memory");
    } catch (const std::exception& e) {
        return failModule(c, db::state::kGeneral, e.what());
    } catch (...) {
        return failModule(c, db::state::kGeneral, "an unknown C++ exception inside the module");
    }
}

// Every method's subroutine; which method comes from the entry stored with
// the subroutine at registration.
void xsMethod(pTHX_ CV* cv) {
    dXSARGS;
    const Method& m = *static_cast<const Method*>(XSANY.any_ptr);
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
        db::moduleError(scratch, db::state::kGeneral, problem, m.shortName);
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

Holder* newHolder(pTHX_ Kind kind) noexcept {
    return new (std::nothrow)
        Holder{kind, aTHX, forkGeneration.load(), {}, {}, {}, {}, nullptr, {}};
}

Holder* newResultHolder(pTHX_ const db::StatementRef& st) noexcept {
    Holder* h = newHolder(aTHX_ Kind::Result);
    if (h != nullptr) h->execution.open(st);
    return h;
}

bool failWith(Call& c, const Diagnostics& d) {
    c.out.discard();
    c.out.error(d, c.sql.data != nullptr ? &c.sql : nullptr);
    return false;
}

bool failModule(Call& c, const char* state, const char* message) {
    db::moduleError(c.scratch, state, message, c.name);
    c.scratch.row = c.row;
    return failWith(c, c.scratch);
}

bool failAt(Call& c, const char* state, const char* format, int place, const char* detail) {
    char message[200];
    std::snprintf(message, sizeof message, format, place, detail);
    return failModule(c, state, message);
}

bool pushNewObject(Call& c, Holder* h, const char* cls) {
    dTHXa(c.perl);
    if (h == nullptr) return failModule(c, db::state::kMemory, "out of memory");
    c.out.discard();
    c.out.take(wrap(aTHX_ h, cls));
    return true;
}

void registerMethods(pTHX_ const Method* methods, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        CV* sub = newXS(methods[i].name, xsMethod, __FILE__);
        CvXSUBANY(sub).any_ptr = const_cast<Method*>(&methods[i]);
    }
}

// Dies with a Tavrel::DB::Error, which first learns the script's file and
// line (found in Perl, as croak finds them).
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

void bootDb(pTHX) {
    std::call_once(forkWatch,
                   [] { pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
    bootDbMethods(aTHX);
    bootStatementMethods(aTHX);
    bootResultMethods(aTHX);
}

}  // namespace tavrel
