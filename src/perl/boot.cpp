// The bootstrap, the table of script operations and the calling frame that
// every operation and method shares: the per-thread call state, the end of
// a call, the deferral of signals that come during one.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <pthread.h>

#include "flat/connection.h"
#include "flat/operations.h"

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include "perl/host.h"

namespace tavrel {

namespace {

// Signals that come while a thread is inside a call wait for the call's
// end. A handler set with POSIX::sigaction as unsafe runs Perl code at
// once, wherever the thread is: its die would leave a driver in the middle
// of its work, which no driver survives (SQLite's keeps its allocator's
// mutex locked for ever). The module puts its own function in the
// interpreter's place for such handlers; it notes the signal when its
// thread is inside a call and passes it on to Perl otherwise. The notes
// are kept per thread in slots a signal handler can read without touching
// thread-local storage (whose first use in a thread may allocate).
constexpr int kSlots = 64;
std::atomic<pthread_t> slotThread[kSlots];
std::atomic<bool> slotInCall[kSlots];
std::atomic<std::uint64_t> slotSignals[kSlots];

// Trivially destructible, so that no use checks whether the thread has
// registered its destructor yet; the slot is given back by its own keeper,
// set up once per thread.
thread_local CallState thisThread;

struct SlotKeeper {
    int slot = -1;
    ~SlotKeeper() {
        if (slot >= 0) slotThread[slot].store(pthread_t(), std::memory_order_release);
    }
};
thread_local SlotKeeper slotKeeper;

int claimSlot(CallState& call) noexcept {
    if (!call.slotTried) {
        call.slotTried = true;
        pthread_t self = pthread_self();
        for (int i = 0; i < kSlots && call.slot < 0; ++i) {
            pthread_t none = pthread_t();
            if (slotThread[i].compare_exchange_strong(none, self)) {
                slotSignals[i].store(0);
                call.slot = i;
                slotKeeper.slot = i;
            }
        }
    }
    return call.slot;
}

// Notes the signal for later when its thread is inside a call.
bool noted(int sig) noexcept {
    if (sig <= 0 || sig >= 64) return false;
    // Those raised by a fault of the running code must be handled where it
    // is: returning would run the faulting instruction again.
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT: return false;
        default: break;
    }
    pthread_t self = pthread_self();
    for (int i = 0; i < kSlots; ++i) {
        if (!pthread_equal(slotThread[i].load(std::memory_order_acquire), self)) continue;
        if (!slotInCall[i].load(std::memory_order_acquire)) return false;
        slotSignals[i].fetch_or(std::uint64_t(1) << sig);
        return true;
    }
    return false;
}

// In the interpreter's place for unsafe handlers, with and without the
// kernel's information (SA_SIGINFO among the flags or not).
extern "C" void deferringHandler(int sig, Siginfo_t* info, void* context) {
    if (info != nullptr && noted(sig)) return;
    // Without the kernel's information it is the interpreter dispatching a
    // signal it deferred itself (a safe handler).
    Perl_perly_sighandler(sig, info, context, info == nullptr);
}

extern "C" void deferringHandler1(int sig) {
    if (!noted(sig)) Perl_perly_sighandler(sig, nullptr, nullptr, false);
}

// Runs the Perl handlers of the signals noted for this thread, as they
// would have run when the signals came; one may die.
void runNotedSignals(int i) noexcept {
    // Nearly always none: a plain load spares the locked exchange.
    if (slotSignals[i].load(std::memory_order_acquire) == 0) return;
    std::uint64_t noted = slotSignals[i].exchange(0);
    for (int sig = 1; sig < 64; ++sig)
        if ((noted & (std::uint64_t(1) << sig)) != 0)
            Perl_perly_sighandler(sig, nullptr, nullptr, false);
}

// The interpreter's functions for unsafe handlers (declared here as taking
// the signal only or with the kernel's information, as the headers decide;
// the library's take what their names say).
using Handler1 = void (*)(int);
using Handler3 = void (*)(int, Siginfo_t*, void*);
template <typename F>
void* address(F f) noexcept {
    return reinterpret_cast<void*>(f);
}
bool perlsUnsafeHandler(void* f) noexcept {
    return f != nullptr && (f == address(Perl_sighandler) || f == address(Perl_sighandler1) ||
                            f == address(Perl_sighandler3));
}

// The interpreter's unsafe handlers the kernel now holds (those installed
// before the module was loaded, or by POSIX::sigaction, which installs
// them itself) are replaced with the module's function.
void deferExistingHandlers() noexcept {
    for (int sig = 1; sig < NSIG && sig < 64; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) continue;
        void* now = (action.sa_flags & SA_SIGINFO) != 0 ? address(action.sa_sigaction)
                                                        : address(action.sa_handler);
        if (!perlsUnsafeHandler(now)) continue;
        if ((action.sa_flags & SA_SIGINFO) != 0)
            action.sa_sigaction = deferringHandler;
        else
            action.sa_handler = deferringHandler1;
        sigaction(sig, &action, nullptr);
    }
}

std::once_flag signalsDeferred;

// The end of a call, run from the save stack: at its scope's end when the
// call returns, or as a die unwinds past it. A die skips every C++
// destructor of the call, so locks it left held are released here (and
// marked abandoned); objects freed while calls ran go once the outermost
// one has ended, and then the handlers of the signals that came meanwhile
// run, with nothing of the call left to skip should one die.
void endCall(pTHX_ void* locksAtStart) {
    CallState& call = callState();
    // Nothing left above the mark unless a die cut the call short.
    int mark = static_cast<int>(PTR2IV(locksAtStart));
    if (call.locks->count > mark) releaseLocksAbove(*call.locks, mark);
    if (--call.running > 0) return;
    if (call.deferred != nullptr) releaseDeferred(aTHX_ call);
    int i = call.slot;
    if (i < 0) return;
    slotInCall[i].store(false, std::memory_order_release);
    // A signal noted up to the store must be seen by the load that follows
    // (the handler runs on this thread: only the compiler could reorder).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    runNotedSignals(i);
}

}  // namespace

// Out of line and doing nothing else, so that a caller keeps the address
// in a register: the compiler otherwise repeats the dynamic loader's
// look-up at each use.
__attribute__((noinline)) CallState& thisThreadsCalls() noexcept { return thisThread; }

void enterCall(pTHX_ CallState& call, int locksAtStart) noexcept {
    SAVEDESTRUCTOR_X(endCall, INT2PTR(void*, static_cast<IV>(locksAtStart)));
    if (call.running++ == 0) {
        // One kept by a call that a later die ended instead.
        if (call.keptDie != nullptr) {
            SvREFCNT_dec(call.keptDie);
            call.keptDie = nullptr;
        }
        int i = claimSlot(call);
        if (i >= 0) slotInCall[i].store(true, std::memory_order_release);
    }
}

void raiseKeptDie(pTHX_ CallState& call) {
    if (call.keptDie == nullptr) return;
    SV* error = sv_2mortal(call.keptDie);
    call.keptDie = nullptr;
    croak_sv(error);
}

namespace {

// Runs the noted signals' handlers, as a subroutine so that the frame can
// catch a die (call_sv with G_EVAL).
void xsNotedSignals(pTHX_ CV* cv) {
    PERL_UNUSED_VAR(cv);
    dXSARGS;
    PERL_UNUSED_VAR(items);
    CallState& call = callState();
    if (call.slot >= 0) runNotedSignals(call.slot);
    XSRETURN_EMPTY;
}

}  // namespace

void Results::deliverSignals() noexcept {
    CallState& call = callState();
    if (call.slot < 0 || slotSignals[call.slot].load() == 0) return;
    dTHXa(stack_.perl);
    // The handlers run on a stack of their own; the call only pushes its
    // mark here, above what the results hold, and the stack may move.
    SSize_t results = stack_.sp - PL_stack_base;
    SSize_t top = PL_stack_sp - PL_stack_base;
    if (results > top) PL_stack_sp = stack_.sp;
    CV* run = get_cv("Tavrel::Frame::noted_signals", 0);
    if (run != nullptr) {
        dSP;
        PUSHMARK(SP);
        PUTBACK;
        call_sv(reinterpret_cast<SV*>(run), G_EVAL | G_DISCARD | G_NOARGS);
        if (SvTRUE(ERRSV) && call.keptDie == nullptr) call.keptDie = newSVsv(ERRSV);
    }
    stack_.sp = PL_stack_base + results;
    PL_stack_sp = PL_stack_base + top;
}

namespace {

enum class Count { Exactly, AtLeast, Any };

// What an operation answers when it is called again from inside a running
// one on the same thread (a signal handler): its error pair, the failure
// form of a connect, or nothing. Info holds no state and simply runs.
enum class Reentry { ErrorPair, ConnectFailure, Nothing, Runs };

struct OperationEntry {
    const char* name;
    Count rule;
    int count;
    // Per argument read: 'c' connection number, 'l' size limit, 'i' plain
    // integer, 't' text.
    const char* argKinds;
    const char* usage;
    Operation work;
    Reentry reentry = Reentry::ErrorPair;
};

// Registration order.
const OperationEntry kOperations[] = {
    {"ODBCConnect", Count::Exactly, 1, "t",
     "usage: ($Connection, $Err, $ErrText) = Connect(\"DSN\");  # DSN must already have been "
     "created via ODBC tools\n       ($Connection, $Err, $ErrText) = ODBC_Connect($Source); "
     "#$Source is a full DSN (\"DSN=XXX; User='YYY'; ...\"\n",
     ODBCConnect, Reentry::ConnectFailure},
    {"ODBCExecute", Count::AtLeast, 2, "ct",
     "usage: ($err,@fields) = ODBC_Execute($connection, $sql_text)\nprint \"Oops: $field[0]\" "
     "if ($err);\n",
     ODBCExecute},
    {"ODBCFetch", Count::AtLeast, 1, "c",
     "usage: ($err,@col) = ODBC_Fetch($connection)\ndie \"Oops: $col[0]\" if ($err);\n", ODBCFetch},
    {"ODBCDisconnect", Count::Any, 0, "c", "", ODBCDisconnect, Reentry::Nothing},
    {"ODBCGetError", Count::Any, 0, "c", "", ODBCGetError},
    {"ODBCTableList", Count::Exactly, 5, "ctttt",
     "usage: ($Err,@ColumnNames) = ODBC_TableList($connection, $Qualifier, $Owner, $TableName, "
     "$TableType)\n",
     ODBCTableList},
    {"ODBCGetMaxBufSize", Count::Exactly, 1, "c",
     "usage: ($Err, $Size) = ODBC_GetMaxBufSize($Connection)\n", ODBCGetMaxBufSize},
    {"ODBCSetMaxBufSize", Count::Exactly, 2, "cl",
     "usage: ($Err, $Size) = ODBC_SetMaxBufSize($Connection, $NewSize)\n", ODBCSetMaxBufSize},
    {"ODBCGetConnections", Count::Exactly, 0, "",
     "usage: (@ConnectionList) = ODBC_GetConnections()\n", ODBCGetConnections, Reentry::Nothing},
    {"ODBCGetStmtCloseType", Count::Exactly, 1, "c",
     "usage: ($Err, $Type) = ODBC_GetStmtCloseType($Connection)\n", ODBCGetStmtCloseType},
    {"ODBCSetStmtCloseType", Count::Exactly, 2, "ci",
     "usage: ($Err, $Type) = ODBC_SetStmtCloseType($Connection, $Type)\n", ODBCSetStmtCloseType},
    {"ODBCGetDSN", Count::Exactly, 1, "c", "usage: ($Err, $DSN) = ODBC_GetDSN($Connection)\n",
     ODBCGetDSN},
    {"ODBCDataSources", Count::Exactly, 0, "", "usage: ($Err, $DSN) = ODBC_DataSources()\n",
     ODBCDataSources},
    {"ODBCDrivers", Count::Exactly, 0, "", "usage: ($Err, $DSN) = ODBC_Drivers()\n", ODBCDrivers},
    {"ODBCRowCount", Count::Exactly, 1, "c",
     "usage: ($Err, $NumOfRows) = ODBC_RowCount($Connection)\n", ODBCRowCount},
    {"ODBCCleanError", Count::Exactly, 1, "c", "usage: ($Err) = ODBC_CleanError($Connection)\n",
     ODBCCleanError},
    {"Info", Count::Exactly, 0, "",
     "usage: ($ExtName, $Version, $Date, $Author, $CompileDate, $Credits) = Info()\n", Info,
     Reentry::Runs},
    {"ODBCColAttributes", Count::Exactly, 3, "cti",
     "usage: ($Err) = ODBC_ColAttributes($Connection, $ColName, $Description)\n",
     ODBCColAttributes},
};

// The bootstrap of the first interpreter prepares the module state that
// every interpreter in the process then shares.
std::once_flag moduleReady;

bool countFits(const OperationEntry& op, I32 items) {
    switch (op.rule) {
        case Count::Exactly: return items == op.count;
        case Count::AtLeast: return items >= op.count;
        case Count::Any: return true;
    }
    return false;
}

}  // namespace
}  // namespace tavrel

using namespace tavrel;

// The text of a pinned argument, valid until the call returns: its own
// buffer, or the mortal result of its one string conversion.
static const char* readText(pTHX_ SV* arg, std::size_t& length) {
    STRLEN len = 0;
    const char* text = SvPV(arg, len);
    length = len;
    return text;
}

// A number argument at its full range. Integers are taken as they are;
// anything else (a float, a string, undef) is read as Perl numifies it and
// truncated toward zero as Perl's int does, after the checks each kind
// needs: a connection number that is negative, NaN or infinite names no
// connection; a size limit is held between 0 (NaN and negatives) and the
// largest 32-bit value.
static long long readNumber(pTHX_ SV* stable, char kind) {
    long long low = kind == 'l' ? 0 : LLONG_MIN;
    long long high = kind == 'l' ? INT32_MAX : LLONG_MAX;
    if (SvIOK(stable)) {
        if (SvIsUV(stable))
            return SvUVX(stable) > static_cast<UV>(high) ? high
                                                         : static_cast<long long>(SvUVX(stable));
        IV value = SvIVX(stable);
        return value < low ? low : value > high ? high : value;
    }
    NV value = SvNV_nomg(stable);
    if (kind == 'c' && (std::isnan(value) || std::isinf(value) || value < 0)) return kNoConnection;
    if (std::isnan(value)) return 0;
    if (value <= static_cast<NV>(low)) return low;
    if (value >= static_cast<NV>(high)) return high;
    return static_cast<long long>(value);
}

// The answer of an operation called again from inside a running one.
static void answerReentry(const OperationEntry& op, Results& out) {
    switch (op.reentry) {
        case Reentry::ConnectFailure: out.number(0); [[fallthrough]];
        case Reentry::ErrorPair:
            out.number(ERROR_INTERNAL);
            out.text(kReentered);
            break;
        case Reentry::Nothing:
        case Reentry::Runs: break;
    }
}

// One entry point for all operations; which one is called comes from the
// index stored with the subroutine at registration.
static void xsOperation(pTHX_ CV* cv) {
    dXSARGS;
    const OperationEntry& op = kOperations[XSANY.any_i32];

    // Arguments are read before any C++ object lives and before the lock is
    // taken: magic on an argument may run Perl code, which may die.
    // All are pinned before the first is read: a later one's magic must not
    // rewrite the buffer an earlier text points into.
    Args args;
    args.count = static_cast<int>(items);
    if (countFits(op, items)) {
        SV* argv[Args::kMax];
        int read = 0;
        while (op.argKinds[read] != '\0' && read < items && read < Args::kMax) {
            argv[read] = ST(read);
            ++read;
        }
        pinArguments(aTHX_ argv, read);
        for (int i = 0; i < read; ++i) {
            switch (op.argKinds[i]) {
                case 'i': args.integers[i] = static_cast<long long>(SvIV(argv[i])); break;
                case 't': args.texts[i] = readText(aTHX_ argv[i], args.lengths[i]); break;
                default: args.integers[i] = readNumber(aTHX_ argv[i], op.argKinds[i]); break;
            }
        }
    }

    SP -= items;
    HostStack stack{aTHX, SP, SP - PL_stack_base};
    Results out(stack);
    CallState& call = callState();
    if (!countFits(op, items)) {
        out.number(ERROR_USAGE);
        out.text(op.usage);
    } else if (call.locks->held() > 0 && op.reentry != Reentry::Runs) {
        answerReentry(op, out);
    } else {
        ENTER;
        enterCall(aTHX_ call, call.locks->held());
        try {
            op.work(args, out);
        } catch (...) {
            // Nothing inside throws by design; should anything, answer with an
            // error rather than let it unwind through the interpreter.
            out.discard();
            out.number(ERROR_INTERNAL);
            out.text("Internal error");
        }
        PL_stack_sp = stack.sp;
        LEAVE;
        raiseKeptDie(aTHX_ call);
        return;
    }
    PL_stack_sp = stack.sp;
}

static void xsConstant(pTHX_ CV* cv) {
    PERL_UNUSED_VAR(cv);
    dXSARGS;
    if (items != 2) croak("Usage: Tavrel::Constant(name, arg)\n");
    STRLEN length = 0;
    const char* name = SvPV(ST(0), length);
    bool known = false;
    // A name holding a NUL byte is no name in the table.
    long value = std::memchr(name, '\0', length) != nullptr ? 0 : lookupConstant(name, known);
    ST(0) = sv_newmortal();
    sv_setiv(ST(0), static_cast<IV>(value));
    errno = known ? 0 : EINVAL;
    XSRETURN(1);
}

namespace tavrel {
void bootDb(pTHX);  // the object interface's methods (src/perl/objects.cpp)
}

extern "C" __attribute__((visibility("default"))) void boot_Tavrel(pTHX_ CV* cv) {
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);
    // Loaded again (another interpreter, a second require): the module state
    // stays as it is, only the subroutines are registered anew.
    std::call_once(moduleReady, initModule);
    std::call_once(signalsDeferred, deferExistingHandlers);
    // Each interpreter installs unsafe handlers (POSIX::sigaction) and,
    // under PERL_SIGNALS=unsafe, runs every handler through its own
    // pointers; they point at the module's functions from now on.
    if (perlsUnsafeHandler(address(PL_sighandlerp)))
        PL_sighandlerp = reinterpret_cast<std::remove_reference_t<decltype(PL_sighandlerp)>>(
            address(deferringHandler));
    if (perlsUnsafeHandler(address(PL_sighandler1p)))
        PL_sighandler1p = reinterpret_cast<std::remove_reference_t<decltype(PL_sighandler1p)>>(
            address(deferringHandler1));
    if (perlsUnsafeHandler(address(PL_sighandler3p)))
        PL_sighandler3p = reinterpret_cast<std::remove_reference_t<decltype(PL_sighandler3p)>>(
            address(deferringHandler));
    bootDb(aTHX);
    newXS("Tavrel::constant", xsConstant, __FILE__);
    // Internal, outside the Tavrel package, which holds the documented
    // subroutines only.
    newXS("Tavrel::Frame::noted_signals", xsNotedSignals, __FILE__);
    I32 index = 0;
    for (const OperationEntry& op : kOperations) {
        char name[64] = "Tavrel::";
        std::strncat(name, op.name, sizeof name - std::strlen(name) - 1);
        CV* sub = newXS(name, xsOperation, __FILE__);
        CvXSUBANY(sub).any_i32 = index++;
    }
    XSRETURN_YES;
}
