// Rows of a result as Perl values: the one emitter of every row shape.
#include "perl/rows.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "perl/host.h"

namespace tavrel {

using db::Column;
using tavrel::Value;

namespace {

// Lets the engine read a long value straight into the buffer of the
// scalar in `slot`, made here when the slot is empty.
class ScalarSink final : public ValueSink {
public:
    ScalarSink(PerlInterpreter* perl, SV** slot) noexcept : perl_(perl), slot_(slot) {}
    char* room(std::size_t size, std::size_t keep) noexcept override {
        dTHXa(perl_);
        SV*& sv = *slot_;
        if (sv == nullptr) sv = newSV(0);
        if (keep == 0) sv_setpvn(sv, "", 0);  // a plain string, its own buffer
        SvCUR_set(sv, keep);
        return SvGROW(sv, size + 1);  // and the NUL a string ends with
    }
    // The value read into it: its length, as bytes.
    void finish(std::size_t length) noexcept {
        dTHXa(perl_);
        SV* sv = *slot_;
        SvCUR_set(sv, length);
        *SvEND(sv) = '\0';
        SvPOK_only(sv);
    }

private:
    PerlInterpreter* perl_;
    SV** slot_;
};

// A whole integer text: an optional sign and decimal digits that fit in an
// IV. Anything else ("1.5", " 1", "abc", beyond the IV range) stays text.
bool integerText(const char* p, std::size_t n, IV& out) {
    std::size_t i = 0;
    const bool negative = n > 0 && p[0] == '-';
    if (n > 0 && (p[0] == '-' || p[0] == '+')) i = 1;
    if (i == n || n - i > 19) return false;
    UV value = 0;
    for (; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + static_cast<UV>(p[i] - '0');  // 19 digits fit in a UV
    }
    const UV most = static_cast<UV>(IV_MAX);
    if (negative ? value > most + 1 : value > most) return false;
    out = negative ? static_cast<IV>(0 - value) : static_cast<IV>(value);
    return true;
}

// A whole decimal number text: sign, digits with an optional point and
// exponent, nothing around it, finite; strtod reads all of it. Up to 15
// significant digits (of at most 19 written) with a small exponent (what
// SQLite's driver writes) are computed here: the digits and the power of
// ten are exact doubles, so one division or product rounds correctly, as
// strtod would, at a fraction of its cost.
bool numberText(const char* p, std::size_t n, NV& out) {
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    char buffer[64];
    if (n == 0 || n >= sizeof buffer) return false;
    std::size_t i = 0;
    const bool negative = p[0] == '-';
    if (p[0] == '-' || p[0] == '+') ++i;
    // Every digit goes into the mantissa; beyond 19 digits it wraps and is
    // not used (strtod reads such a text).
    std::uint64_t mantissa = 0;
    auto digitsFrom = [&](std::size_t from) {
        for (; i < n; ++i) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(p[i])) - '0';
            if (d > 9) break;
            mantissa = mantissa * 10 + d;
        }
        return i - from;
    };
    std::size_t digits = digitsFrom(i);
    long scale = 0;  // the decimal exponent of the mantissa's last digit
    if (i < n && p[i] == '.') {
        const std::size_t fraction = digitsFrom(++i);
        digits += fraction;
        scale = -static_cast<long>(fraction);
    }
    if (digits == 0) return false;
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        bool down = false;
        if (i < n && (p[i] == '-' || p[i] == '+')) down = p[i++] == '-';
        std::size_t exponent = 0;
        long value = 0;
        for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i, ++exponent)
            if (value < 100000) value = value * 10 + (p[i] - '0');
        if (exponent == 0) return false;
        scale += down ? -value : value;
    }
    if (i != n) return false;
    if (digits <= 19 && mantissa < 1000000000000000ULL && scale >= -22 && scale <= 22) {
        const double m = static_cast<double>(mantissa);  // below 2^53: exact
        const double d = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
        out = static_cast<NV>(negative ? -d : d);
        return true;
    }
    std::memcpy(buffer, p, n);
    buffer[n] = '\0';
    char* end = nullptr;
    const double d = std::strtod(buffer, &end);
    if (end != buffer + n || !std::isfinite(d)) return false;
    out = static_cast<NV>(d);
    return true;
}

// The texts PostgreSQL writes for a float's NaN and infinities, as the
// numbers psqlODBC's own conversion makes of them.
bool specialNumber(const char* p, std::size_t n, NV& out) {
    auto is = [&](const char* word) {
        return n == std::strlen(word) && std::memcmp(p, word, n) == 0;
    };
    if (is("NaN"))
        out = static_cast<NV>(std::numeric_limits<double>::quiet_NaN());
    else if (is("Infinity"))
        out = static_cast<NV>(std::numeric_limits<double>::infinity());
    else if (is("-Infinity"))
        out = static_cast<NV>(-std::numeric_limits<double>::infinity());
    else
        return false;
    return true;
}

void putIV(pTHX_ SV** slot, IV n) {
    if (*slot == nullptr)
        *slot = newSViv(n);
    else
        sv_setiv(*slot, n);
}

void putNV(pTHX_ SV** slot, NV d) {
    if (*slot == nullptr)
        *slot = newSVnv(d);
    else
        sv_setnv(*slot, d);
}

// A typed column's value as a number where it is one; false leaves it to
// be handed out as its text.
bool setNumber(pTHX_ SV** slot, const char* data, std::size_t length, Column::Kind kind) {
    switch (kind) {
        case Column::Kind::Integer: {
            std::int64_t n = 0;
            std::memcpy(&n, data, sizeof n);
            putIV(aTHX_ slot, static_cast<IV>(n));
            return true;
        }
        case Column::Kind::Double: {
            double d = 0;
            std::memcpy(&d, data, sizeof d);
            putNV(aTHX_ slot, static_cast<NV>(d));
            return true;
        }
        case Column::Kind::IntegerText: {
            IV n = 0;
            if (!integerText(data, length, n)) return false;
            putIV(aTHX_ slot, n);
            return true;
        }
        case Column::Kind::NumberText: {
            NV d = 0;
            if (!numberText(data, length, d)) return false;
            putNV(aTHX_ slot, d);
            return true;
        }
        case Column::Kind::DoubleText: {
            NV d = 0;
            if (!numberText(data, length, d) && !specialNumber(data, length, d)) return false;
            putNV(aTHX_ slot, d);
            return true;
        }
        default: return false;
    }
}

// How a value read from the database becomes a scalar, the one place: NULL
// is undef; anything else is its bytes, marked as characters when the
// session decodes, the column is not binary and the bytes are valid UTF-8
// beyond ASCII. The scalar is the one in `slot`, which the engine may have
// filled already through its sink, or a new one when the slot is empty.
void setValue(pTHX_ SV** slot, const Value& v, ScalarSink& sink, bool decode,
              const Column& column) {
    SV* sv = *slot;
    if (v.null) {
        if (sv == nullptr)
            *slot = newSV(0);
        else
            sv_set_undef(sv);
        return;
    }
    const char* data = v.length > 0 ? v.data : "";
    if (column.kind != Column::Kind::Text && !v.sunk &&
        setNumber(aTHX_ slot, data, v.length, column.kind))
        return;
    if (v.sunk)
        sink.finish(v.length);
    else if (sv == nullptr)
        *slot = sv = newSVpvn(data, v.length);
    else
        sv_setpvn(sv, data, v.length);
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
bool reusableRow(AV* row, std::size_t columns) {
    if (row == nullptr || SvREFCNT(row) != 1 || SvMAGIC(row) != nullptr || SvOBJECT(row) ||
        SvREADONLY(row) || !AvREAL(row) || AvREIFY(row) ||
        static_cast<std::size_t>(AvFILLp(row) + 1) != columns)
        return false;
    SV** element = AvARRAY(row);
    for (std::size_t i = 0; i < columns; ++i)
        if (!plainElement(element[i])) return false;
    return true;
}

// Calls `f` with each entry of a hash in the order of its buckets and
// their chains, while it answers true; false when it stopped the walk. A
// walk needs no iterator, so the script's own iteration is left as it is.
template <typename F>
bool eachEntry(HV* hv, F f) {
    HE** bucket = HvARRAY(hv);
    if (bucket == nullptr) return true;
    for (STRLEN b = 0; b <= HvMAX(hv); ++b)
        for (HE* he = bucket[b]; he != nullptr; he = HeNEXT(he))
            if (!f(he)) return false;
    return true;
}

// An iteration the script left part way starts again, as in a new hash.
void restartIteration(pTHX_ HV* hv) {
    if (SvOOK(hv) && (HvRITER_get(hv) != -1 || HvEITER_get(hv) != nullptr)) hv_iterinit(hv);
}

// Appends to an array the module made (no magic).
void append(pTHX_ AV* av, SV* sv) {
    if (AvFILLp(av) < AvMAX(av))
        AvARRAY(av)[++AvFILLp(av)] = sv;
    else
        av_push(av, sv);
}

}  // namespace

void RowState::release(pTHX) noexcept {
    if (bound != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(bound));
    if (lastRow != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(lastRow));
    if (lastHash != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(lastHash));
    forgetColumns(aTHX);
    bound = nullptr;
    lastRow = nullptr;
    lastHash = nullptr;
}

void RowState::KeyLayout::forget() noexcept {
    delete[] order;
    order = nullptr;
    delete[] place;
    place = nullptr;
    count = 0;
    known = false;
}

// The hash handed out last stays: reusableHash checks its keys against the
// new columns' (and freeing it here could run a DESTROY under the lock).
void RowState::forgetColumns(pTHX) noexcept {
    if (keys != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(keys));
    keys = nullptr;
    delete[] slots;
    slots = nullptr;
    distinct = 0;
    reused.forget();
    copied.forget();
    if (model != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(model));  // holds no value
    model = nullptr;
}

RowEmitter::RowEmitter(pTHX_ db::Statement& st, RowState& state) noexcept
    : perl_(aTHX),
      st_(st),
      state_(state),
      columns_(st.reader.columns()),
      decode_(st.session->utf8) {}

// Reads the current row's values in column order, each into the scalar in
// the slot `slot(i)` gives (a new one when it is empty), then hands it to
// `place(i, sv)`; a scalar made for a value that then failed is handed on
// too, so that a row owns every scalar made for it.
template <typename Slot, typename Place>
bool RowEmitter::fill(Slot slot, Place place) noexcept {
    dTHXa(perl_);
    const std::size_t count = columns_.size();
    for (std::size_t i = 0; i < count; ++i) {
        SV** into = slot(i);
        ScalarSink sink(aTHX, into);
        Value v;
        if (!st_.value(i, v, &sink)) {
            if (*into != nullptr) place(i, *into);
            return false;
        }
        setValue(aTHX_ into, v, sink, decode_, columns_[i]);
        place(i, *into);
    }
    return true;
}

// A new array of one empty slot per column, filled by fill().
AV* RowEmitter::newArrayRow() noexcept {
    dTHXa(perl_);
    const std::size_t count = columns_.size();
    AV* row = newAV();
    if (count > 0) {
        av_extend(row, static_cast<SSize_t>(count) - 1);
        Zero(AvARRAY(row), count, SV*);
        AvFILLp(row) = static_cast<SSize_t>(count) - 1;
    }
    return row;
}

// The keys of hash rows, made at the first hash row of a result set: a
// shared key scalar carries its hash, so that storing a value under it
// neither hashes the name again nor looks it up among the interpreter's
// shared keys. A name decoded as characters is stored as before (by its
// UTF-8 bytes), so that the keys read back exactly as they always did.
AV* RowEmitter::keys() noexcept {
    if (state_.keys != nullptr) return state_.keys;
    dTHXa(perl_);
    const std::size_t count = columns_.size();
    AV* keys = newAV();
    if (count > 0) av_extend(keys, static_cast<SSize_t>(count) - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const Column& c = columns_[i];
        const bool characters = decode_ && needsDecoding(c.name.data(), c.name.size());
        AvARRAY(keys)[i] = characters
                               ? nullptr
                               : newSVpvn_share(c.name.data(), static_cast<I32>(c.name.size()), 0);
    }
    AvFILLp(keys) = static_cast<SSize_t>(count) - 1;
    state_.keys = keys;
    state_.slots = new (std::nothrow) SV**[count > 0 ? count : 1];  // none: no hash is filled again
    state_.distinct = 0;
    return keys;
}

// A new hash, with room for every column at once.
HV* RowEmitter::newHashRow() noexcept {
    dTHXa(perl_);
    HV* hv = newHV();
    hv_ksplit(hv, static_cast<IV>(columns_.size()));
    return hv;
}

// Fills a row of new scalars: each value is handed to `place` as soon as
// it is read, which must give it an owner.
template <typename Place>
bool RowEmitter::fillNew(Place place) noexcept {
    SV* fresh = nullptr;
    return fill(
        [&](std::size_t) {
            fresh = nullptr;
            return &fresh;
        },
        place);
}

// Each value is stored under its column's key as soon as it is read (the
// hash owns it whatever happens next).
bool RowEmitter::readHashRow(HV* hv) noexcept {
    dTHXa(perl_);
    SV** key = AvARRAY(keys());
    return fillNew([&](std::size_t i, SV* value) {
        if (!store(hv, key, i, value)) sv_2mortal(value);  // never for a hash of the module's own
    });
}

// Stores `value` under column i's key: its shared key with the hash made
// once, or its name where the column has none.
bool RowEmitter::store(HV* hv, SV** key, std::size_t i, SV* value) noexcept {
    dTHXa(perl_);
    if (key[i] != nullptr) return hv_store_ent(hv, key[i], value, SvSHARED_HASH(key[i])) != nullptr;
    const std::string& name = columns_[i].name;
    return hv_store(hv, name.data(), -static_cast<I32>(name.size()), value, 0) != nullptr;
}

// Where column i's value is in `hv`, looked up by its shared key with the
// hash made once, or by its name; null when the hash has no such key.
SV** RowEmitter::slotOf(HV* hv, SV** key, std::size_t i) noexcept {
    dTHXa(perl_);
    if (key[i] != nullptr) {
        HE* he = hv_fetch_ent(hv, key[i], 0, SvSHARED_HASH(key[i]));
        return he != nullptr ? &HeVAL(he) : nullptr;
    }
    const std::string& name = columns_[i].name;
    return hv_fetch(hv, name.data(), -static_cast<I32>(name.size()), 0);
}

// The model every row of `hashes` is copied from (newHVhv): the keys of a
// row, each holding the immortal undef. A copy takes each entry's shared
// key as it is and the undef without copying it, so that a row's hash is
// made without hashing or storing a key; each value then replaces its
// column's undef.
HV* RowEmitter::model() noexcept {
    if (state_.model != nullptr) return state_.model;
    dTHXa(perl_);
    HV* hv = newHashRow();
    SV** key = AvARRAY(keys());
    const std::size_t count = columns_.size();
    for (std::size_t i = 0; i < count; ++i)
        store(hv, key, i, &PL_sv_undef);
    // The model holds its keys for as long as the layout is used, so a
    // key's address names it (state_.slots is free to use here: the hash
    // rows fill it again before each use).
    if (state_.slots != nullptr) {
        for (std::size_t i = 0; i < count; ++i)
            state_.slots[i] = slotOf(hv, key, i);
        noteLayout(state_.copied, hv, state_.slots, nullptr);
    }
    state_.model = hv;
    return hv;
}

// Each value replaces its column's undef in a copy of the model as soon as
// it is read (the hash owns it whatever happens next); of two columns of
// one name the later stays, as hv_store would keep it. The copy is laid
// out as the model, bucket by bucket, so one walk finds each column's slot;
// a copy laid out otherwise has each key looked up.
bool RowEmitter::readCopiedRow(HV* hv) noexcept {
    dTHXa(perl_);
    SV** key = AvARRAY(keys());
    RowState::KeyLayout& layout = state_.copied;
    const bool laid = sameLayout(layout, hv, false);
    return fillNew([&](std::size_t i, SV* value) {
        SV** slot = laid ? layout.order[layout.place[i]].slot : slotOf(hv, key, i);
        if (slot == nullptr) {
            sv_2mortal(value);
            return;
        }
        SV* old = *slot;
        *slot = value;
        SvREFCNT_dec(old);  // the model's undef, or a column of the same name before
    });
}

int RowEmitter::array(SV*& rowRef, SV*& dropped) noexcept {
    dTHXa(perl_);
    dropped = nullptr;
    int got = st_.advance();
    if (got <= 0) return got;
    const std::size_t count = columns_.size();
    AV* row = state_.lastRow;
    const bool reuse = reusableRow(row, count);
    if (!reuse) {
        row = newArrayRow();
        sv_2mortal(reinterpret_cast<SV*>(row));  // freed with the call's temporaries on failure
    }
    SV** element = AvARRAY(row);
    if (!fill([&](std::size_t i) { return &element[i]; }, [](std::size_t, SV*) {})) return -1;
    if (!reuse) {
        SvREFCNT_inc_simple_void_NN(row);  // the holder's, beside the mortal one
        dropped = reinterpret_cast<SV*>(state_.lastRow);
        state_.lastRow = row;
    }
    rowRef = newRV_inc(reinterpret_cast<SV*>(row));
    return 1;
}

// The hash handed out last can be filled again when the script let go of
// it: nothing but the holder counts it; no magic (a tie), blessing, weak
// reference or name; exactly the keys the columns make, each holding a
// plain scalar that only the hash holds. The value slots are noted for
// fill(); an iteration the script left part way starts again, as in a new
// hash.
bool RowEmitter::reusableHash(HV* hv) noexcept {
    dTHXa(perl_);
    if (hv == nullptr || state_.distinct == 0 || state_.slots == nullptr || SvREFCNT(hv) != 1 ||
        SvMAGIC(hv) != nullptr || SvOBJECT(hv) || SvREADONLY(hv) ||
        HvUSEDKEYS(hv) != state_.distinct)
        return false;
    if (SvOOK(hv) && (HvAUX(hv)->xhv_backreferences != nullptr || HvNAME_get(hv) != nullptr))
        return false;
    RowState::KeyLayout& layout = state_.reused;
    const std::size_t count = columns_.size();
    if (sameLayout(layout, hv, true)) {
        for (std::size_t i = 0; i < count; ++i)
            state_.slots[i] = layout.order[layout.place[i]].slot;
    } else {
        SV** key = AvARRAY(keys());
        for (std::size_t i = 0; i < count; ++i) {
            SV** slot = slotOf(hv, key, i);
            if (slot == nullptr || !plainElement(*slot)) return false;
            state_.slots[i] = slot;
        }
        noteLayout(layout, hv, state_.slots, key);
    }
    restartIteration(aTHX_ hv);
    return true;
}

// The quick form of the key check, once a layout is noted: one walk over
// the hash, each key compared by address with the key expected at its
// place (the interpreter keeps one copy of a shared key's text, and the
// layout is noted only while something holds each of those keys alive, so
// the same address is the same key), each value slot taken on the way;
// with `plain`, each value must be a plain scalar only the hash holds.
// With as many entries as noted, all of them expected, the hash holds
// exactly those keys. Any difference (a key replaced, an insertion that
// moved the entries) leaves it to the full check.
bool RowEmitter::sameLayout(RowState::KeyLayout& layout, HV* hv, bool plain) noexcept {
    if (!layout.known) return false;
    std::size_t p = 0;
    const bool walked = eachEntry(hv, [&](HE* he) {
        if (p == layout.count || HeKEY(he) != layout.order[p].key ||
            (plain && !plainElement(HeVAL(he))))
            return false;
        layout.order[p++].slot = &HeVAL(he);
        return true;
    });
    return walked && p == layout.count;
}

// After the full check, with each column's value slot in `slots`: the
// entries in the order a walk meets them, and each column's place among
// them, for sameLayout. Only while something keeps every key alive: with
// `pinned`, each column's entry must carry the very key of the shared key
// scalar there (a name decoded as characters has none, and a key the
// script stored again may be another copy, held by the hash alone, whose
// address proves nothing once it is deleted); without, the hash is the
// module's own and holds its keys. And only when the hash has no entry
// beyond them.
void RowEmitter::noteLayout(RowState::KeyLayout& layout, HV* hv, SV*** slots,
                            SV** pinned) noexcept {
    dTHXa(perl_);
    layout.known = false;
    const std::size_t count = columns_.size();
    if (layout.order == nullptr) {
        layout.order = new (std::nothrow) RowState::KeyPlace[count > 0 ? count : 1];
        layout.place = new (std::nothrow) std::size_t[count > 0 ? count : 1];
    }
    if (layout.order == nullptr || layout.place == nullptr) return;
    std::size_t seen = 0;
    const bool walked = eachEntry(hv, [&](HE* he) {
        if (seen == count) return false;
        layout.order[seen++] = {HeKEY(he), &HeVAL(he)};
        return true;
    });
    if (!walked || seen != static_cast<std::size_t>(HvUSEDKEYS(hv))) return;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t p = 0;
        while (p < seen && layout.order[p].slot != slots[i])
            ++p;
        if (p == seen) return;
        if (pinned != nullptr &&
            (pinned[i] == nullptr || layout.order[p].key != SvPVX_const(pinned[i])))
            return;
        layout.place[i] = p;
    }
    layout.count = seen;
    layout.known = true;
}

int RowEmitter::hash(SV*& rowRef, SV*& dropped) noexcept {
    dTHXa(perl_);
    dropped = nullptr;
    int got = st_.advance();
    if (got <= 0) return got;
    HV* hv = state_.lastHash;
    if (reusableHash(hv)) {
        SV*** slot = state_.slots;
        if (!fill([&](std::size_t i) { return slot[i]; }, [](std::size_t, SV*) {})) return -1;
    } else {
        hv = newHashRow();
        sv_2mortal(reinterpret_cast<SV*>(hv));  // freed with the call's temporaries on failure
        if (!readHashRow(hv)) return -1;
        SvREFCNT_inc_simple_void_NN(hv);  // the holder's, beside the mortal one
        dropped = reinterpret_cast<SV*>(state_.lastHash);
        state_.lastHash = hv;
        state_.distinct = HvUSEDKEYS(hv);
        state_.reused.known = false;
    }
    rowRef = newRV_inc(reinterpret_cast<SV*>(hv));
    return 1;
}

int RowEmitter::bound(AV* targets) noexcept {
    int got = st_.advance();
    if (got <= 0) return got;
    SV** target = AvARRAY(targets);
    return fill([&](std::size_t i) { return &target[i]; }, [](std::size_t, SV*) {}) ? 1 : -1;
}

int RowEmitter::all(bool hashes, AV* into) noexcept {
    dTHXa(perl_);
    for (;;) {
        int got = st_.advance();
        if (got <= 0) return got;
        if (hashes) {
            HV* hv = newHVhv(model());
            append(aTHX_ into, newRV_noinc(reinterpret_cast<SV*>(hv)));
            if (!readCopiedRow(hv)) return -1;
        } else {
            AV* row = newArrayRow();
            append(aTHX_ into, newRV_noinc(reinterpret_cast<SV*>(row)));
            SV** element = AvARRAY(row);
            if (!fill([&](std::size_t i) { return &element[i]; }, [](std::size_t, SV*) {}))
                return -1;
        }
    }
}

}  // namespace tavrel
