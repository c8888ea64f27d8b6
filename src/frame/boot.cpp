// The bootstrap, the table of script operations and the calling frame that
// every operation shares. This is the only file that speaks to the Perl
// interpreter.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "connections/connection.h"
#include "frame/operations.h"

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

namespace tavrel {

struct HostStack {
    PerlInterpreter* perl;
    SV** sp;
    // Where this call's results start, as an offset: pushing may move the
    // whole stack, so no pointer into it outlives a push.
    SSize_t base;
};

void Results::reserve(std::size_t count) noexcept {
    dTHXa(stack_.perl);
    SV** sp = stack_.sp;
    EXTEND(sp, static_cast<SSize_t>(count));
    stack_.sp = sp;
}

void Results::number(double value) noexcept {
    dTHXa(stack_.perl);
    SV** sp = stack_.sp;
    XPUSHs(sv_2mortal(newSVnv(value)));
    stack_.sp = sp;
}

void Results::text(const char* value) noexcept { text(value, std::strlen(value)); }

void Results::text(const char* value, std::size_t length) noexcept {
    dTHXa(stack_.perl);
    SV** sp = stack_.sp;
    XPUSHs(newSVpvn_flags(value, length, SVs_TEMP));
    stack_.sp = sp;
}

void Results::discard() noexcept {
    dTHXa(stack_.perl);
    stack_.sp = PL_stack_base + stack_.base;
}

namespace {

enum class Count { Exactly, AtLeast, Any };

struct OperationEntry {
    const char* name;
    Count rule;
    int count;
    const char* argKinds;  // per argument read: 'i' integer, 't' text
    const char* usage;
    Operation work;
};

// Registration order.
const OperationEntry kOperations[] = {
    {"ODBCConnect", Count::Exactly, 1, "t",
     "usage: ($Connection, $Err, $ErrText) = Connect(\"DSN\");  # DSN must already have been "
     "created via ODBC tools\n       ($Connection, $Err, $ErrText) = ODBC_Connect($Source); "
     "#$Source is a full DSN (\"DSN=XXX; User='YYY'; ...\"\n",
     ODBCConnect},
    {"ODBCExecute", Count::AtLeast, 2, "it",
     "usage: ($err,@fields) = ODBC_Execute($connection, $sql_text)\nprint \"Oops: $field[0]\" "
     "if ($err);\n",
     ODBCExecute},
    {"ODBCFetch", Count::AtLeast, 1, "i",
     "usage: ($err,@col) = ODBC_Fetch($connection)\ndie \"Oops: $col[0]\" if ($err);\n", ODBCFetch},
    {"ODBCDisconnect", Count::Any, 0, "i", "", ODBCDisconnect},
    {"ODBCGetError", Count::Any, 0, "i", "", ODBCGetError},
    {"ODBCTableList", Count::Exactly, 5, "itttt",
     "usage: ($Err,@ColumnNames) = ODBC_TableList($connection, $Qualifier, $Owner, $TableName, "
     "$TableType)\n",
     ODBCTableList},
    {"ODBCGetMaxBufSize", Count::Exactly, 1, "i",
     "usage: ($Err, $Size) = ODBC_GetMaxBufSize($Connection)\n", ODBCGetMaxBufSize},
    {"ODBCSetMaxBufSize", Count::Exactly, 2, "ii",
     "usage: ($Err, $Size) = ODBC_SetMaxBufSize($Connection, $NewSize)\n", ODBCSetMaxBufSize},
    {"ODBCGetConnections", Count::Exactly, 0, "",
     "usage: (@ConnectionList) = ODBC_GetConnections()\n", ODBCGetConnections},
    {"ODBCGetStmtCloseType", Count::Exactly, 1, "i",
     "usage: ($Err, $Type) = ODBC_GetStmtCloseType($Connection)\n", ODBCGetStmtCloseType},
    {"ODBCSetStmtCloseType", Count::Exactly, 2, "ii",
     "usage: ($Err, $Type) = ODBC_SetStmtCloseType($Connection, $Type)\n", ODBCSetStmtCloseType},
    {"ODBCGetDSN", Count::Exactly, 1, "i", "usage: ($Err, $DSN) = ODBC_GetDSN($Connection)\n",
     ODBCGetDSN},
    {"ODBCDataSources", Count::Exactly, 0, "", "usage: ($Err, $DSN) = ODBC_DataSources()\n",
     ODBCDataSources},
    {"ODBCDrivers", Count::Exactly, 0, "", "usage: ($Err, $DSN) = ODBC_Drivers()\n", ODBCDrivers},
    {"ODBCRowCount", Count::Exactly, 1, "i",
     "usage: ($Err, $NumOfRows) = ODBC_RowCount($Connection)\n", ODBCRowCount},
    {"ODBCCleanError", Count::Exactly, 1, "i", "usage: ($Err) = ODBC_CleanError($Connection)\n",
     ODBCCleanError},
    {"Info", Count::Exactly, 0, "",
     "usage: ($ExtName, $Version, $Date, $Author, $CompileDate, $Credits) = Info()\n", Info},
    {"ODBCColAttributes", Count::Exactly, 3, "iti",
     "usage: ($Err) = ODBC_ColAttributes($Connection, $ColName, $Description)\n",
     ODBCColAttributes},
};

// Every interpreter in the process shares the one connection list, so
// operations run one at a time.
std::mutex moduleMutex;
bool moduleReady = false;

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

// The text of an argument, valid until the call returns. A tied argument's
// buffer is rewritten at its next read (the same variable may come again
// as another argument), so its value is copied first.
static const char* readText(pTHX_ SV* arg) {
    SV* stable = SvGMAGICAL(arg) ? sv_mortalcopy(arg) : arg;  // SvPV_nolen expands twice
    return SvPV_nolen(stable);
}

// One entry point for all operations; which one is called comes from the
// index stored with the subroutine at registration.
static void xsOperation(pTHX_ CV* cv) {
    dXSARGS;
    const OperationEntry& op = kOperations[XSANY.any_i32];

    // Arguments are read before any C++ object lives and before the lock is
    // taken: magic on an argument may run Perl code, which may die.
    Args args;
    args.count = static_cast<int>(items);
    if (countFits(op, items)) {
        for (int i = 0; op.argKinds[i] != '\0' && i < items && i < Args::kMax; ++i) {
            if (op.argKinds[i] == 'i')
                args.integers[i] = static_cast<long long>(SvIV(ST(i)));
            else
                args.texts[i] = readText(aTHX_ ST(i));
        }
    }

    SP -= items;
    HostStack stack{aTHX, SP, SP - PL_stack_base};
    Results out(stack);
    if (!countFits(op, items)) {
        out.number(ERROR_USAGE);
        out.text(op.usage);
    } else {
        std::lock_guard<std::mutex> lock(moduleMutex);
        try {
            op.work(args, out);
        } catch (...) {
            // Nothing inside throws by design; should anything, answer with an
            // error rather than let it unwind through the interpreter.
            out.discard();
            out.number(ERROR_INTERNAL);
            out.text("Internal error");
        }
    }
    PL_stack_sp = stack.sp;
}

static void xsConstant(pTHX_ CV* cv) {
    PERL_UNUSED_VAR(cv);
    dXSARGS;
    if (items != 2) croak("Usage: Tavrel::Constant(name, arg)\n");
    const char* name = SvPV_nolen(ST(0));
    bool known = false;
    long value = lookupConstant(name, known);
    ST(0) = sv_newmortal();
    sv_setiv(ST(0), static_cast<IV>(value));
    errno = known ? 0 : EINVAL;
    XSRETURN(1);
}

extern "C" __attribute__((visibility("default"))) void boot_Tavrel(pTHX_ CV* cv) {
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);
    {
        // Loaded again (another interpreter, a second require): the module
        // state stays as it is, only the subroutines are registered anew.
        std::lock_guard<std::mutex> lock(moduleMutex);
        if (!moduleReady) {
            initModule();
            moduleReady = true;
        }
    }
    newXS("Tavrel::constant", xsConstant, __FILE__);
    I32 index = 0;
    for (const OperationEntry& op : kOperations) {
        char name[64] = "Tavrel::";
        std::strncat(name, op.name, sizeof name - std::strlen(name) - 1);
        CV* sub = newXS(name, xsOperation, __FILE__);
        CvXSUBANY(sub).any_i32 = index++;
    }
    XSRETURN_YES;
}
