// Perl values into plain C++ ones: the arguments of Tavrel::DB's methods.
#include "perl/arguments.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace tavrel {

using db::Param;
namespace state = db::state;

namespace {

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

const char* kNulState = "22021";

}  // namespace

SV* newBinary(pTHX_ SV* value) {
    SV* inner = newSV(0);
    if (SvOK(value)) sv_copypv(inner, value);  // no magic or conversion is left to run
    sv_magicext(inner, nullptr, PERL_MAGIC_ext, &binaryMark, nullptr, 0);
    SV* object = sv_bless(newRV_noinc(inner), gv_stashpvs("Tavrel::DB::Binary", GV_ADD));
    SvREADONLY_on(inner);
    return object;
}

// Reads one value (pinned) into `p`; `place` names it in the errors. A
// text for a placeholder declared binary is its bytes, never encoded.
bool readValue(Call& c, SV* sv, bool utf8, int place, Param& p, bool bytes) {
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
bool declaredBytes(const std::vector<db::Declared>& declared, std::size_t i) {
    return i < declared.size() && declared[i].kind == db::Declared::Binary;
}

// `declared`: the statement's declared types (empty: none).
bool readParams(Call& c, bool utf8, Param*& params, const std::vector<db::Declared>* declared) {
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

// Never a reference (other than an object that converts to a string) nor
// holding a NUL byte, at which drivers stop reading it and would run or
// look up something shorter.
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

// Anything but a number of 0 or more dies rather than silently meaning no
// limit.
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

}  // namespace tavrel
