// What the Perl glue's files share: the interpreter's stack as the result
// list sees it, the per-thread call state, reading values and arguments.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "odbc/locks.h"
#include "flat/call.h"

namespace tavrel {

// What a call answers when it comes in while this thread holds one of the
// module's locks (a signal handler that interrupted an operation in its
// locked part): waiting could never end.
constexpr const char* kReentered = "Tavrel was called again from inside one of its own operations";

// True when the bytes are all below 0x80: 256 and then 64 at a time with
// SSE2 (every x86-64 has it), then 8 at a time, as values of many kilobytes
// are checked whole before they can be marked as characters.
inline bool asciiOnly(const char* data, std::size_t length) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
#if defined(__SSE2__)
    auto any64 = [](const __m128i* q) {
        return _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                            _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    };
    for (; i + 256 <= length; i += 256) {
        const auto* p = reinterpret_cast<const __m128i*>(data + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(any64(p), any64(p + 4)),
                                         _mm_or_si128(any64(p + 8), any64(p + 12)));
        if (_mm_movemask_epi8(any) != 0) return false;
    }
    for (; i + 64 <= length; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(data + i);
        __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                   _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(any) != 0) return false;
    }
#endif
    std::uint64_t seen = 0;
    for (; i + 32 <= length; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, data + i, sizeof w);
        seen |= w[0] | w[1] | w[2] | w[3];
    }
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        seen |= w;
    }
    // The last bytes in one word that ends where the data ends (it reads
    // some bytes twice, which does not matter here), rather than one by one.
    if (i < length && length >= 8) {
        std::uint64_t w;
        std::memcpy(&w, data + length - 8, sizeof w);
        seen |= w;
    } else if (i < length && length >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, data, sizeof head);
        std::memcpy(&tail, data + length - 4, sizeof tail);
        seen |= head | tail;
    } else {
        for (; i < length; ++i)
            seen |= static_cast<unsigned char>(data[i]);
    }
    return (seen & kHigh) == 0;
}

// A value from the database is marked as characters when it holds some
// above 0x7F and is valid UTF-8.
inline bool needsDecoding(const char* data, std::size_t length) noexcept {
    return !asciiOnly(data, length) &&
           is_utf8_string(reinterpret_cast<const U8*>(data), static_cast<STRLEN>(length));
}

// True when reading the argument can run Perl code: get magic (a tie's
// FETCH) or an object with overloaded operators.
inline bool runsCode(SV* arg) noexcept { return SvGMAGICAL(arg) || (SvROK(arg) && SvAMAGIC(arg)); }

// Makes a call's arguments safe to point into for the whole call. When
// reading any of them can run Perl code, which could rewrite or free
// another (and so the buffer a pointer was taken into), every argument is
// first replaced by a mortal copy that no script can reach; then each
// magical one is read once, in order, into its own copy. An overloaded
// object stays an object here: its one conversion is its reader's, done
// before that reader takes any pointer. Without such an argument nothing
// is copied.
inline void pinArguments(pTHX_ SV** args, SSize_t count) {
    SSize_t first = 0;
    while (first < count && !runsCode(args[first]))
        ++first;
    if (first == count) return;
    for (SSize_t i = 0; i < count; ++i)
        if (!SvGMAGICAL(args[i])) args[i] = sv_mortalcopy(args[i]);
    for (SSize_t i = 0; i < count; ++i)
        if (SvGMAGICAL(args[i])) args[i] = sv_mortalcopy(args[i]);
}

// True for an object whose class overloads conversion to a string (or to
// a number, from which Perl makes the string).
inline bool convertsToText(pTHX_ SV* ref) {
    if (!SvROK(ref) || !SvAMAGIC(ref)) return false;
    HV* stash = SvSTASH(SvRV(ref));
    return gv_fetchmeth_pvn(stash, "(\"\"", 3, -1, 0) != nullptr ||
           gv_fetchmeth_pvn(stash, "(0+", 3, -1, 0) != nullptr;
}

// A text argument (pinned) as a plain scalar: an object that converts to a
// string is converted here, once, into a new mortal; any other reference
// gives null (its text, "ARRAY(0x...)", is never what was meant).
inline SV* plainText(pTHX_ SV* arg) {
    if (!SvROK(arg)) return arg;
    if (!convertsToText(aTHX_ arg)) return nullptr;
    SV* text = sv_newmortal();
    sv_copypv(text, arg);
    return text;
}

struct Holder;  // an object of Tavrel::DB (src/perl/objects.h)

// What the frame keeps per thread about its calls, in one thread-local
// object: in a shared library every thread-local variable is found through
// a call into the dynamic loader, which each call would otherwise pay for
// each variable, at its start and at its end.
struct CallState {
    // Calls of this thread now running: more than one when a callback
    // (tie, overload, DESTROY) or a signal handler's code calls in again.
    int running = 0;
    SV* keptDie = nullptr;       // the die of a handler run inside a call
    Holder* deferred = nullptr;  // objects freed meanwhile, released at the outermost end
    HeldLocks* locks = nullptr;  // this thread's list of the module's locks
    int slot = -1;               // this thread's signal notes; -1: none (all taken)
    bool slotTried = false;
};
CallState& thisThreadsCalls() noexcept;
// This thread's; best reached once per function and kept.
inline CallState& callState() noexcept {
    CallState& call = thisThreadsCalls();
    if (call.locks == nullptr) call.locks = &heldLocks();
    return call;
}

// Starts a call inside the caller's ENTER/LEAVE scope: counted as running
// until the scope ends, however it ends (a die included). `locksAtStart`:
// how many of the module's locks the thread holds now (call.locks->held()).
void enterCall(pTHX_ CallState& call, int locksAtStart) noexcept;
// Releases the objects whose last reference went while calls ran on this
// thread (src/perl/objects.cpp); for the end of the outermost call.
void releaseDeferred(pTHX_ CallState& call) noexcept;

// Raises the die a signal handler run inside the call left (see
// Results::deliverSignals): for the end of a call, once nothing of it is
// left to skip.
void raiseKeptDie(pTHX_ CallState& call);

struct HostStack {
    PerlInterpreter* perl;
    SV** sp;
    // Where this call's results start, as an offset: pushing may move the
    // whole stack, so no pointer into it outlives a push.
    SSize_t base;
    // The open arrays and hashes, innermost last, and the key of the next
    // hash element (negative length: UTF-8).
    SV* open[Results::kDepth] = {};
    int depth = 0;
    const char* key = "";
    I32 keyLength = 0;
};

}  // namespace tavrel
