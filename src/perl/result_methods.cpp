// The methods of Tavrel::DB::Result: its rows, in every shape, and what is
// known of its columns.
#include <cstdio>
#include <string>

#include "perl/objects.h"
#include "perl/rows.h"

namespace tavrel {

namespace {

using namespace tavrel::db;

Statement& statementOf(Call& c) { return *c.self->execution.statement; }

// The next row as an array (or hash) reference, or undef at the end.
// Values go in under the lock; a row let go of is freed with the caller's
// temporaries, after the call.
bool rowMethod(Call& c, bool hash) {
    dTHXa(c.perl);
    Statement& st = statementOf(c);
    SV* row = nullptr;
    SV* dropped = nullptr;
    {
        Lock held;
        if (!lockCurrent(c, held, Purpose::NextRows)) return false;
        RowEmitter rows(aTHX_ st, c.self->rows);
        int got = hash ? rows.hash(row, dropped) : rows.array(row, dropped);
        if (got < 0) return failWith(c, st.session->failure);
        if (got == 0) {
            c.out.none();
            return true;
        }
    }
    c.out.take(row);
    if (dropped != nullptr) sv_2mortal(dropped);
    return true;
}

bool arrayMethod(Call& c) { return rowMethod(c, false); }
bool hashMethod(Call& c) { return rowMethod(c, true); }

bool allRowsMethod(Call& c, bool hashes) {
    dTHXa(c.perl);
    Statement& st = statementOf(c);
    Lock held;
    if (!lockCurrent(c, held, Purpose::NextRows)) return false;
    AV* all = newAV();
    c.out.take(newRV_noinc(reinterpret_cast<SV*>(all)));  // goes with the results on failure
    RowEmitter rows(aTHX_ st, c.self->rows);
    if (rows.all(hashes, all) < 0) return failWith(c, st.session->failure);
    return true;
}

bool arraysMethod(Call& c) { return allRowsMethod(c, false); }
bool hashesMethod(Call& c) { return allRowsMethod(c, true); }

// The names in list context; their number otherwise (a list's last
// element, what a plain list would give, is no use).
bool columnsMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = statementOf(c);
    Lock held;
    if (!lockCurrent(c, held)) return false;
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
    Statement& st = statementOf(c);
    Lock held;
    if (!lockCurrent(c, held)) return false;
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
    Statement& st = statementOf(c);
    Lock held;
    if (!lockCurrent(c, held)) return false;
    SQLLEN rows = -1;
    if (!st.rowCount(rows)) return failWith(c, st.session->failure);
    c.out.integer(rows);
    return true;
}

bool moreMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = statementOf(c);
    Lock held;
    if (!lockCurrent(c, held)) return false;
    bool has = false;
    if (!st.more(has)) return failWith(c, st.session->failure);
    c.self->rows.forgetColumns(aTHX);
    c.out.integer(has ? 1 : 0);
    return true;
}

// Scalars fetch can write without dying: plain ones (tied ones too: their
// STORE runs after the lock is let go), not read-only.
bool writable(SV* sv) { return SvTYPE(sv) <= SVt_PVMG && !SvREADONLY(sv); }

bool bindMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = statementOf(c);
    std::size_t columns = 0;
    {
        Lock held;
        if (!lockCurrent(c, held)) return false;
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
        if (!SvROK(arg) || !writable(SvRV(arg)))
            return failModule(c, state::kGeneral, "bind takes references to writable scalars");
    }
    AV* targets = newAV();
    if (c.count > 0) av_extend(targets, c.count - 1);
    for (I32 i = 0; i < c.count; ++i)
        av_push(targets, SvREFCNT_inc_simple_NN(SvRV(c.args[i])));
    RowState& rows = c.self->rows;
    if (rows.bound != nullptr) SvREFCNT_dec(reinterpret_cast<SV*>(rows.bound));
    rows.bound = targets;
    c.out.integer(c.count);
    return true;
}

// Writes the next row into the bound scalars: 1, or undef at the end. The
// values go in under the lock with no magic; set magic runs after it.
bool fetchMethod(Call& c) {
    dTHXa(c.perl);
    Statement& st = statementOf(c);
    AV* targets = c.self->rows.bound;
    if (targets == nullptr) return failModule(c, state::kSequence, "fetch needs bind first");
    // Kept for the call: a tied target's STORE may bind others meanwhile.
    sv_2mortal(SvREFCNT_inc_simple_NN(reinterpret_cast<SV*>(targets)));
    const SSize_t count = av_top_index(targets) + 1;
    SV** target = AvARRAY(targets);
    for (SSize_t i = 0; i < count; ++i) {
        if (!writable(target[i]))
            return failModule(c, state::kGeneral, "a bound scalar is not writable");
        // A reference it holds goes now, so that no DESTROY runs under the lock.
        if (SvROK(target[i])) sv_set_undef(target[i]);
    }
    int got = 0;
    {
        Lock held;
        if (!lockCurrent(c, held, Purpose::NextRows)) return false;
        if (static_cast<std::size_t>(count) != st.reader.columns().size())
            return failModule(c, state::kCountField, "the bound scalars do not match the columns");
        got = RowEmitter(aTHX_ st, c.self->rows).bound(targets);
        if (got < 0) return failWith(c, st.session->failure);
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
    Statement& st = statementOf(c);
    std::string text;
    {
        Lock held;
        if (!lockCurrent(c, held)) return false;
        if (!st.strategy(text)) return failWith(c, st.session->failure);
    }
    c.out.text(text.data(), text.size());
    return true;
}

// Closes the cursor when the result is still its statement's current one;
// finishing a result already closed or replaced does nothing.
bool finishMethod(Call& c) {
    db::Execution& r = c.self->execution;
    Statement& st = *r.statement;
    Lock held = lockSession(*st.session);
    bool mine = !r.finished && st.generation == r.generation && !st.dead;
    r.finished = true;
    if (mine && !st.drain()) return failWith(c, st.session->failure);
    return true;
}

const Method kMethods[] = {
    {"Tavrel::DB::Result::array", "array", on(Kind::Result), arrayMethod},
    {"Tavrel::DB::Result::hash", "hash", on(Kind::Result), hashMethod},
    {"Tavrel::DB::Result::arrays", "arrays", on(Kind::Result), arraysMethod},
    {"Tavrel::DB::Result::hashes", "hashes", on(Kind::Result), hashesMethod},
    {"Tavrel::DB::Result::columns", "columns", on(Kind::Result), columnsMethod},
    {"Tavrel::DB::Result::column_info", "column_info", on(Kind::Result), columnInfoMethod},
    {"Tavrel::DB::Result::rows", "rows", on(Kind::Result), rowsMethod},
    {"Tavrel::DB::Result::more", "more", on(Kind::Result), moreMethod},
    {"Tavrel::DB::Result::finish", "finish", on(Kind::Result), finishMethod},
    {"Tavrel::DB::Result::bind", "bind", on(Kind::Result), bindMethod},
    {"Tavrel::DB::Result::fetch", "fetch", on(Kind::Result), fetchMethod},
    {"Tavrel::DB::Result::strategy", "strategy", on(Kind::Result), strategyMethod},
};

}  // namespace

void bootResultMethods(pTHX) { registerMethods(aTHX_ kMethods); }

}  // namespace tavrel
