// The one builder of Perl results: every value an operation or a method
// answers with becomes a scalar on the interpreter's stack, or an element
// of an array or hash it opened; an error becomes a Tavrel::DB::Error.
#include <algorithm>
#include <climits>
#include <cstring>

#include "odbc/diagnostics.h"

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include "perl/host.h"

namespace tavrel {

namespace {

// Puts a new scalar where the next value goes: on the stack (mortal) or
// into the innermost open array or hash, which then owns it.
void place(HostStack& stack, SV* value) noexcept {
    dTHXa(stack.perl);
    if (stack.depth == 0) {
        SV** sp = stack.sp;
        XPUSHs(sv_2mortal(value));
        stack.sp = sp;
        return;
    }
    SV* into = stack.open[stack.depth - 1];
    if (SvTYPE(into) == SVt_PVAV) {
        // The module's own new array: no magic, and room made by openArray.
        auto* av = reinterpret_cast<AV*>(into);
        if (AvFILLp(av) < AvMAX(av))
            AvARRAY(av)[++AvFILLp(av)] = value;
        else
            av_push(av, value);
    } else if (hv_store(reinterpret_cast<HV*>(into), stack.key, stack.keyLength, value, 0) ==
               nullptr) {
        SvREFCNT_dec(value);
    }
}

void openContainer(HostStack& stack, SV* container) noexcept {
    dTHXa(stack.perl);
    place(stack, newRV_noinc(container));
    if (stack.depth < Results::kDepth) stack.open[stack.depth++] = container;
}

}  // namespace

void Results::reserve(std::size_t count) noexcept {
    dTHXa(stack_.perl);
    SV** sp = stack_.sp;
    EXTEND(sp, static_cast<SSize_t>(count));
    stack_.sp = sp;
}

void Results::number(double value) noexcept {
    dTHXa(stack_.perl);
    place(stack_, newSVnv(value));
}

void Results::text(const char* value) noexcept { text(value, std::strlen(value)); }

void Results::text(const char* value, std::size_t length) noexcept {
    dTHXa(stack_.perl);
    place(stack_, newSVpvn(value, length));
}

void Results::take(sv* value) noexcept { place(stack_, value); }

void Results::none() noexcept {
    dTHXa(stack_.perl);
    place(stack_, newSV(0));
}

void Results::integer(long long value) noexcept {
    dTHXa(stack_.perl);
    place(stack_, newSViv(static_cast<IV>(value)));
}

void Results::yes() noexcept {
    dTHXa(stack_.perl);
    if (stack_.depth > 0) return place(stack_, newSVsv(&PL_sv_yes));
    SV** sp = stack_.sp;
    XPUSHs(&PL_sv_yes);
    stack_.sp = sp;
}

void Results::value(const char* data, std::size_t length, bool decode) noexcept {
    dTHXa(stack_.perl);
    SV* sv = newSVpvn(data, length);
    if (decode && needsDecoding(data, length)) SvUTF8_on(sv);
    place(stack_, sv);
}

void Results::openArray(std::size_t reserve) noexcept {
    dTHXa(stack_.perl);
    AV* av = newAV();
    if (reserve > 0) av_extend(av, static_cast<SSize_t>(reserve) - 1);
    openContainer(stack_, reinterpret_cast<SV*>(av));
}

void Results::openHash() noexcept {
    dTHXa(stack_.perl);
    openContainer(stack_, reinterpret_cast<SV*>(newHV()));
}

void Results::close() noexcept {
    if (stack_.depth > 0) --stack_.depth;
}

void Results::key(const char* name, std::size_t length, bool decode) noexcept {
    auto klen = static_cast<I32>(std::min<std::size_t>(length, I32_MAX));
    stack_.key = name;
    stack_.keyLength = decode && needsDecoding(name, length) ? -klen : klen;
}

namespace {

// One record as the hash of a Tavrel::DB::Error (unblessed).
HV* errorRecord(pTHX_ const char* state, SQLINTEGER native, const char* text, std::size_t length,
                const char* call) {
    HV* hv = newHV();
    SV* message = newSVpvn(text, length);
    if (needsDecoding(text, length)) SvUTF8_on(message);
    hv_stores(hv, "state", newSVpvn(state, strnlen(state, 6)));
    hv_stores(hv, "native", newSViv(native));
    hv_stores(hv, "message", message);
    hv_stores(hv, "call", newSVpv(call, 0));
    return hv;
}

HV* errorRecord(pTHX_ const DiagnosticRecord& r, const char* call) {
    return errorRecord(aTHX_ r.state, r.native, r.text.data(), r.text.size(), call);
}

// The one way a failure of the module's C++ side reaches Perl: a
// Tavrel::DB::Error over the first of records [from, to), holding each of
// them; for a whole failure also the number dropped past the bound and the
// statement's text. No record (every one dropped, or none could be kept)
// gives the module's own, naming the call and its return code.
SV* errorObject(pTHX_ const Diagnostics& diagnostics, int from, int to, bool whole,
                const SqlText* sql) noexcept {
    HV* stash = gv_stashpvs("Tavrel::DB::Error", GV_ADD);
    HV* top = nullptr;
    AV* all = newAV();
    // The error is its first record that is not a success: a driver manager
    // may put a 00000 record before the one that says what failed.
    int first = from;
    for (int i = from; i < to; ++i) {
        if (std::strncmp(diagnostics.records[static_cast<std::size_t>(i)].state, "00000", 6) != 0) {
            first = i;
            break;
        }
    }
    for (int i = from; i < to; ++i) {
        const DiagnosticRecord& r = diagnostics.records[static_cast<std::size_t>(i)];
        if (i == first) {
            top = errorRecord(aTHX_ r, diagnostics.call);
            // What the success records before it said (iODBC's loader text
            // naming the driver) stays in the message.
            if (first > from) {
                SV* message = *hv_fetchs(top, "message", 0);
                bool opened = false;
                for (int j = from; j < first; ++j) {
                    const std::string& said = diagnostics.records[static_cast<std::size_t>(j)].text;
                    if (said.empty()) continue;
                    sv_catpvn_flags(message, opened ? "; " : " (", 2, SV_CATBYTES);
                    sv_catpvn_flags(
                        message, said.data(), said.size(),
                        needsDecoding(said.data(), said.size()) ? SV_CATUTF8 : SV_CATBYTES);
                    opened = true;
                }
                if (opened) sv_catpvn_flags(message, ")", 1, SV_CATBYTES);
            }
        }
        av_push(all,
                sv_bless(newRV_noinc(reinterpret_cast<SV*>(errorRecord(aTHX_ r, diagnostics.call))),
                         stash));
    }
    if (top == nullptr) {
        char text[kTextSize];
        noDiagnosticText(diagnostics.call, diagnostics.rc, text);
        const std::size_t length = std::strlen(text);
        top = errorRecord(aTHX_ "HY000", 0, text, length, diagnostics.call);
        HV* only = errorRecord(aTHX_ "HY000", 0, text, length, diagnostics.call);
        av_push(all, sv_bless(newRV_noinc(reinterpret_cast<SV*>(only)), stash));
    }
    hv_stores(top, "records", newRV_noinc(reinterpret_cast<SV*>(all)));
    if (whole && diagnostics.dropped > 0)
        hv_stores(top, "dropped", newSVuv(static_cast<UV>(diagnostics.dropped)));
    if (whole && diagnostics.row > 0)
        hv_stores(top, "row", newSViv(static_cast<IV>(diagnostics.row)));
    if (sql != nullptr && sql->data != nullptr) {
        SV* text = newSVpvn(sql->data, sql->length);
        if (sql->decode && needsDecoding(sql->data, sql->length)) SvUTF8_on(text);
        hv_stores(top, "sql", text);
    }
    return sv_bless(newRV_noinc(reinterpret_cast<SV*>(top)), stash);
}

}  // namespace

void Results::error(const Diagnostics& diagnostics, const SqlText* sql) noexcept {
    dTHXa(stack_.perl);
    place(stack_, errorObject(aTHX_ diagnostics, 0, diagnostics.count, true, sql));
}

void Results::warning(const Diagnostics& diagnostics, int index) noexcept {
    dTHXa(stack_.perl);
    place(stack_, errorObject(aTHX_ diagnostics, index, index + 1, false, nullptr));
}

void Results::discard() noexcept {
    dTHXa(stack_.perl);
    stack_.sp = PL_stack_base + stack_.base;
    stack_.depth = 0;
}
}  // namespace tavrel
