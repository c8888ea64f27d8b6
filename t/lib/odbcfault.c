/*
 * Test-only fault interposer for the ODBC calls the module makes.
 *
 * Preloaded (LD_PRELOAD) in front of libodbc, it defines the ODBC 2 entry
 * points the flat operations use and the ODBC 3 ones of the object
 * interface, forwards each to the real driver manager and, as
 * told by the environment, forces return codes, scripts the diagnostic that
 * follows a forced code, logs every call and counts handle traffic. Without
 * any of its variables set it only forwards.
 *
 *   TAVREL_FAULT         FUNC@N=RC,...  the N-th call (1-based, per function)
 *                        of FUNC returns RC; "*@N=RC" counts every interposed
 *                        call except the diagnostic reads (SQLError, SQLGetDiagRec,
 *                        SQLGetDiagField). RC 1 makes the real call and
 *                        turns its SQL_SUCCESS into SQL_SUCCESS_WITH_INFO; any
 *                        other RC skips the real call. "RC:pass" (e.g.
 *                        SQLFreeStmt@2=1:pass) does the same but scripts no
 *                        diagnostic: the SQLError that follows goes to the
 *                        real driver manager, with whatever handles the
 *                        caller passes (e.g. one the real call just freed).
 *   TAVREL_FAULT_DIAG    STATE|NATIVE|TEXT returned by the SQLError call (or
 *                        record 1 of SQLGetDiagRec) after a forced code
 *                        (default S1000|0|Forced FUNC failure).
 *   TAVREL_FAULT_DIAG2   STATE|NATIVE|TEXT of a second record after that one
 *                        (for callers that read every record).
 *   TAVREL_FAULT_DIAG_RECORDS  N: SQLGetDiagRec hands out records 2 to N of
 *                        a scripted handle as that second record (default 2).
 *   TAVREL_FAULT_LOG     file to append one line per call to:
 *                        FUNC rc=R [in=0xH] [out=0xH] [opt=N] [forced] [scripted]
 *   TAVREL_FAULT_COUNTS  file to write handle and call counters to at exit.
 *   TAVREL_FAULT_HOLD    FUNC@N=MS: the N-th call of FUNC first holds the CPU
 *                        for MS milliseconds as a real-time thread, every
 *                        thread of the process bound to that CPU, so that
 *                        none of them runs meanwhile (a call that outlives a
 *                        deadline the module's watchdog thread has no turn
 *                        to see); the thread stays so until its next call
 *                        that is not a diagnostic read. Needs the right to
 *                        real-time scheduling; without it the call says so
 *                        on stderr ("odbcfault: no hold") and does not hold.
 *
 * Build: cc -shared -fPIC -O2 -Wall -Wextra -o odbcfault.so odbcfault.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <dirent.h>
#include <time.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sql.h>
#include <sqlext.h>

/* Stands between a program and the ODBC driver manager. An interposed call is counted and matched
   against the rules in begin, passed on by FORWARD, given its final code by finish and written out
   by log_call, with a struct call on the stack carrying it through these steps. The calls share a
   configuration read once, atomic counters and a locked queue: finish puts a forced function into
   the queue, and SQLError or SQLGetDiagRec later takes it out to make the scripted diagnostic.
   When the library is unloaded, a destructor writes the counters. */
#define EXPORT __attribute__((visibility("default")))

/* The ids index fn_names, fn_calls and real_fns, so an entry added here needs its name at the same
   position in fn_names. F_COUNT must stay last: it sizes those arrays, and a pending entry of
   F_COUNT + id stands for the second record of function id. */
enum fn_id {
    F_SQLAllocEnv,
    F_SQLAllocConnect,
    F_SQLSetConnectOption,
    F_SQLDriverConnect,
    F_SQLAllocStmt,
    F_SQLSetStmtOption,
    F_SQLFreeStmt,
    F_SQLDisconnect,
    F_SQLFreeConnect,
    F_SQLFreeEnv,
    F_SQLError,
    F_SQLExecDirect,
    F_SQLNumResultCols,
    F_SQLColAttributes,
    F_SQLFetch,
    F_SQLGetData,
    F_SQLRowCount,
    F_SQLTables,
    F_SQLDataSources,
    F_SQLDrivers,
    /* ODBC 3 entry points (the object interface), see their section below */
    F_SQLAllocHandle,
    F_SQLFreeHandle,
    F_SQLSetEnvAttr,
    F_SQLGetEnvAttr,
    F_SQLSetConnectAttr,
    F_SQLGetConnectAttr,
    F_SQLSetStmtAttr,
    F_SQLGetStmtAttr,
    F_SQLGetInfo,
    F_SQLPrepare,
    F_SQLNumParams,
    F_SQLDescribeParam,
    F_SQLBindParameter,
    F_SQLExecute,
    F_SQLParamData,
    F_SQLPutData,
    F_SQLDescribeCol,
    F_SQLColAttribute,
    F_SQLMoreResults,
    F_SQLCloseCursor,
    F_SQLCancel,
    F_SQLEndTran,
    F_SQLBindCol,
    F_SQLFetchScroll,
    F_SQLSetPos,
    F_SQLGetDiagRec,
    F_SQLGetDiagField,
    F_COUNT
};

/* In the order of enum fn_id. These strings do more than label the log: fn_by_name compares rule
   names with them and real_fn hands them to dlsym, so a misspelt or misplaced one would forward a
   call to the wrong function or to none. */
static const char *const fn_names[F_COUNT] = {
    "SQLAllocEnv", "SQLAllocConnect", "SQLSetConnectOption", "SQLDriverConnect",
    "SQLAllocStmt", "SQLSetStmtOption", "SQLFreeStmt", "SQLDisconnect",
    "SQLFreeConnect", "SQLFreeEnv", "SQLError", "SQLExecDirect",
    "SQLNumResultCols", "SQLColAttributes", "SQLFetch", "SQLGetData",
    "SQLRowCount", "SQLTables", "SQLDataSources", "SQLDrivers",
    "SQLAllocHandle", "SQLFreeHandle", "SQLSetEnvAttr", "SQLGetEnvAttr",
    "SQLSetConnectAttr", "SQLGetConnectAttr", "SQLSetStmtAttr", "SQLGetStmtAttr",
    "SQLGetInfo", "SQLPrepare", "SQLNumParams", "SQLDescribeParam", "SQLBindParameter",
    "SQLExecute", "SQLParamData", "SQLPutData", "SQLDescribeCol", "SQLColAttribute",
    "SQLMoreResults", "SQLCloseCursor", "SQLCancel", "SQLEndTran", "SQLBindCol",
    "SQLFetchScroll", "SQLSetPos", "SQLGetDiagRec",
    "SQLGetDiagField",
};

/* The function id of a "*" rule. It lies outside the enum, so it never equals a real id;
   fn_by_name answers -2 for an unknown name to keep the two apart. */
#define ANY_FN (-1)

/* One parsed item of TAVREL_FAULT. "SQLFetch@3=-1" becomes fn F_SQLFetch, n 3, rc -1; for "*" the
   count n is compared with any_calls instead of the function's own counter. */
struct rule {
    int fn;
    unsigned long n;
    SQLRETURN rc;
    int pass_diag; /* ":pass": the following SQLError is not scripted */
};

/* ---- configuration, read once ------------------------------------------ */

static pthread_once_t config_once = PTHREAD_ONCE_INIT;
/* Filled inside read_config and not changed afterwards, so begin walks the array without a lock.
   The order is that of the environment text, and it decides which rule wins when two match one
   call. */
static struct rule *rules;
static size_t rule_count;
/* Five characters and the terminating zero, the size of an SQLSTATE; put_diag copies the zero too.
   A state given in TAVREL_FAULT_DIAG replaces this default, an empty one leaves it. */
static char diag_state[6] = "S1000";
static SQLINTEGER diag_native;
static char *diag_text; /* NULL: "Forced FUNC failure" */
/* Stays -1 when no log is asked for or the file cannot be opened, and log_call then returns at
   once. */
static int log_fd = -1;
static char *counts_path;
/* The second scripted record: pending entries F_COUNT + id stand for it. */
static int diag2_set;
static long diag_records = 2; /* how many records SQLGetDiagRec scripts */
static char diag2_state[6] = "01000";
static SQLINTEGER diag2_native;
static char *diag2_text;
/* The process that read the configuration. write_counts compares it with its own process id to
   tell a forked child from the process the counters belong to. */
static pid_t config_pid;
/* The value -2 matches no function id, so begin never holds unless a well-formed TAVREL_FAULT_HOLD
   was read. */
static int hold_fn = -2; /* TAVREL_FAULT_HOLD */
static unsigned long hold_n;
static long hold_ms;
/* Per thread, like the three saved settings below: the thread that took the CPU is the one that
   gives it back, at its own next call, and calls made by other threads do not end the hold. */
static __thread int holding; /* this thread holds the CPU */
static __thread int held_policy;
static __thread struct sched_param held_param;
static __thread cpu_set_t held_cpus;

/* ---- counters ----------------------------------------------------------- */

static atomic_ulong fn_calls[F_COUNT];
/* Numbers the calls across all functions in the order begin meets them. Diagnostic reads are left
   out so that the N of a "*" rule does not shift with how many records a caller chooses to read
   after an error. */
static atomic_ulong any_calls; /* what "*@N" counts: everything but diagnostic reads */
/* These count handles the real calls made or freed, whatever code the caller was shown. The ODBC 2
   and ODBC 3 functions add to the same counters, so a handle may be allocated in one style and
   freed in the other and still balance. */
static atomic_ulong n_env_alloc, n_env_free, n_dbc_alloc, n_dbc_free;
static atomic_ulong n_stmt_alloc, n_stmt_drop, n_free_failed;

/* ---- diagnostics owed to SQLError, oldest first -------------------------- */

#define PENDING_MAX 256
/* Guards the ring and both of its indexes together; a push or a pop changes more than one of them. */
static pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
/* A ring buffer of function ids. Entries carry no handle, so the diagnostic goes to whichever
   eligible read comes first. The next free slot is (pending_head + pending_len) % PENDING_MAX:
   with head 255 and two entries in slots 255 and 0, the next goes to slot 1. */
static int pending[PENDING_MAX];
static size_t pending_head, pending_len;

static void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Formats into a fixed buffer and sends the line with a single write, so the program's own stdio
   buffers are not touched. One byte is kept back for the newline: of a 600-character message the
   first 510 are kept, the newline takes index 510, and 511 bytes are written. */
static void complain(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    /* vsnprintf returns the length the full text would have had, not what it stored, so the length
       must be cut before it is used as an index. */
    if ((size_t)len > sizeof buf - 2)
        len = (int)sizeof buf - 2;
    buf[len++] = '\n';
    ssize_t ignored = write(2, buf, (size_t)len);
    (void)ignored;
}

/* Declared early because begin needs it, while the handle it clears is defined with the ODBC 3
   functions further down. */
static void diag3_forget(void);

/* The one test that sets diagnostic reads apart. Such a read does not advance the "*" count, end a
   CPU hold, forget the handle with a script, or leave a new diagnostic pending when it is itself
   forced. */
static int is_diag_read(int id)
{
    return id == F_SQLError || id == F_SQLGetDiagRec || id == F_SQLGetDiagField;
}

/* Takes a length because the name is followed by '@' in the caller's text and not by a zero.
   Comparing lengths first keeps SQLColAttribute from matching SQLColAttributes. The answer is an
   id, ANY_FN for "*", or -2 for an unknown name. */
static int fn_by_name(const char *name, size_t len)
{
    if (len == 1 && name[0] == '*')
        return ANY_FN;
    for (int i = 0; i < F_COUNT; i++)
        if (strlen(fn_names[i]) == len && memcmp(fn_names[i], name, len) == 0)
            return i;
    return -2;
}

/* A malformed rule is reported rather than dropped in silence, or a typo
 * in a test would pass as "nothing failed". */
static void parse_rules(const char *text)
{
    /* One more than the number of commas is the most rules the text can hold, so the array never
       grows while parsing. Empty or malformed items merely leave slots unused, since rule_count
       goes up for accepted items alone. */
    size_t cap = 1;
    for (const char *p = text; *p; p++)
        cap += *p == ',';
    rules = calloc(cap, sizeof *rules);
    if (rules == NULL)
        return;
    const char *p = text;
    while (*p) {
        /* The item's end is found before the blanks are trimmed, so moving p forward below does
           not disturb the step to the next item. */
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char item[256];
        while (len > 0 && (*p == ' ' || *p == '\t')) {
            p++;
            len--;
        }
        while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t'))
            len--;
        if (len > 0) {
            int ok = 0;
            /* The item is copied out and terminated so that strchr and the number parsers cannot
               run on into the next rule. An item of 256 characters or more does not fit with its
               terminator and is reported as malformed. */
            if (len < sizeof item) {
                memcpy(item, p, len);
                item[len] = '\0';
                char *at = strchr(item, '@');
                char *eq = at ? strchr(at, '=') : NULL;
                if (at && eq) {
                    int fn = fn_by_name(item, (size_t)(at - item));
                    char *e1, *e2;
                    /* strtoul and strtol report a value out of range through errno and leave it
                       alone on success, so it has to be zero beforehand for the check below to
                       mean anything. */
                    errno = 0;
                    unsigned long n = strtoul(at + 1, &e1, 10);
                    long rc = strtol(eq + 1, &e2, 10);
                    int pass_diag = 0;
                    /* For "SQLFreeStmt@2=1:pass" strtol stops at the colon. Moving e2 to the end
                       of the text lets the check below use the same test, nothing left after the
                       number, for both forms. */
                    if (e2 != eq + 1 && strcmp(e2, ":pass") == 0) {
                        pass_diag = 1;
                        e2 += strlen(e2);
                    }
                    /* The count must be digits that end exactly at '='. The test for '-' is needed
                       because strtoul accepts a minus sign and wraps the value round to a huge
                       one. The code must fit SQLRETURN, a 16-bit type, or the cast would change
                       it: 70000 is refused, not turned into 4464. */
                    if (fn != -2 && e1 == eq && e1 != at + 1 && *e2 == '\0' && e2 != eq + 1 &&
                        at[1] != '-' && n >= 1 && errno == 0 && rc >= SHRT_MIN && rc <= SHRT_MAX) {
                        rules[rule_count].fn = fn;
                        rules[rule_count].n = n;
                        rules[rule_count].rc = (SQLRETURN)rc;
                        rules[rule_count].pass_diag = pass_diag;
                        rule_count++;
                        ok = 1;
                    }
                }
            }
            /* Reached for an unknown name, a missing '@' or '=', a bad number or an item that is
               too long. The other rules still apply. */
            if (!ok)
                complain("odbcfault: ignoring malformed TAVREL_FAULT rule '%.*s'", (int)len, p);
        }
        if (!end)
            break;
        p = end + 1;
    }
}

/* STATE|NATIVE|TEXT; the text may itself hold '|'. */
static void parse_diag(const char *text)
{
    /* Cuts at the first two bars only: "HY000|12|a|b" gives state HY000, native code 12 and text
       "a|b". Without a first bar just the state is set; without a second one the text stays NULL
       and put_diag makes up its own. */
    const char *bar1 = strchr(text, '|');
    size_t slen = bar1 ? (size_t)(bar1 - text) : strlen(text);
    /* A longer state is cut to what diag_state can hold, so "HY0001" becomes "HY000". */
    if (slen > 5)
        slen = 5;
    if (slen > 0) {
        memcpy(diag_state, text, slen);
        diag_state[slen] = '\0';
    }
    if (!bar1)
        return;
    const char *native = bar1 + 1;
    const char *bar2 = strchr(native, '|');
    diag_native = (SQLINTEGER)strtol(native, NULL, 10);
    if (bar2)
        diag_text = strdup(bar2 + 1);
}

/* Fills the second record by the same format. Setting diag2_set at the end is what makes finish
   queue two entries for a forced call and SQLGetDiagField report two records. */
static void parse_diag2(const char *text)
{
    const char *bar1 = strchr(text, '|');
    size_t slen = bar1 ? (size_t)(bar1 - text) : strlen(text);
    if (slen > 5)
        slen = 5;
    memcpy(diag2_state, text, slen);
    diag2_state[slen] = '\0';
    if (bar1) {
        const char *bar2 = strchr(bar1 + 1, '|');
        diag2_native = (SQLINTEGER)strtol(bar1 + 1, NULL, 10);
        if (bar2)
            diag2_text = strdup(bar2 + 1);
    }
    diag2_set = 1;
}

/* Runs once, through config, before the first interposed call is counted. Later changes to the
   environment have no effect, and an empty variable counts as unset. */
static void read_config(void)
{
    const char *v;
    config_pid = getpid();
    if ((v = getenv("TAVREL_FAULT")) && *v)
        parse_rules(v);
    if ((v = getenv("TAVREL_FAULT_DIAG")) && *v)
        parse_diag(v);
    if ((v = getenv("TAVREL_FAULT_LOG")) && *v) {
        /* Appending with one write per line keeps every finished line even if
         * the process dies, and lets several processes share one file. */
        log_fd = open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0)
            complain("odbcfault: cannot open TAVREL_FAULT_LOG %s: %s", v, strerror(errno));
    }
    /* Copied, because the text getenv points to may be altered by the program before the path is
       used at exit. */
    if ((v = getenv("TAVREL_FAULT_COUNTS")) && *v)
        counts_path = strdup(v);
    if ((v = getenv("TAVREL_FAULT_DIAG2")) && *v)
        parse_diag2(v);
    if ((v = getenv("TAVREL_FAULT_DIAG_RECORDS")) && *v)
        diag_records = strtol(v, NULL, 10);
    /* Split by hand at '@' and '=', and one item only. The function must be a named one: "*" gives
       ANY_FN, which is below zero and so is rejected like an unknown name, and hold_fn goes back
       to the value that matches nothing. */
    if ((v = getenv("TAVREL_FAULT_HOLD")) && *v) {
        const char *at = strchr(v, '@');
        const char *eq = at ? strchr(at, '=') : NULL;
        if (at && eq && (hold_fn = fn_by_name(v, (size_t)(at - v))) >= 0) {
            hold_n = strtoul(at + 1, NULL, 10);
            hold_ms = strtol(eq + 1, NULL, 10);
        } else {
            hold_fn = -2;
            complain("odbcfault: ignoring malformed TAVREL_FAULT_HOLD '%s'", v);
        }
    }
}

/* Binds every thread of the process to `cpus`. */
static void bind_threads(const cpu_set_t *cpus)
{
    /* Each entry of this directory is named after a thread id, and sched_setaffinity acts on the
       one thread whose id it is given, so the walk is needed to reach them all. Names starting
       with a dot are the directory links. */
    DIR *d = opendir("/proc/self/task");
    if (d == NULL)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.')
            sched_setaffinity((pid_t)strtol(e->d_name, NULL, 10), sizeof *cpus, cpus);
    closedir(d);
}

/* Keeps other threads from running by two means together: all are bound to the CPU this thread is
   on, and this thread gets a real-time policy, which ordinary threads on that CPU cannot preempt.
   Either alone would leave them a turn. */
static void hold_cpu(long ms)
{
    cpu_set_t one;
    int cpu = sched_getcpu();
    struct sched_param fifo = {.sched_priority = 1};
    /* Policy, parameters and CPU mask are saved before anything changes, for release_cpu to
       restore. */
    held_policy = sched_getscheduler(0);
    sched_getparam(0, &held_param);
    /* The scheduler change comes last in this test, so when any part fails nothing has been bound
       yet and the call goes on without a hold. */
    if (cpu < 0 || sched_getaffinity(0, sizeof held_cpus, &held_cpus) != 0 ||
        sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
        complain("odbcfault: no hold (%s)", strerror(errno));
        return;
    }
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    bind_threads(&one);
    /* Set once the threads are bound; a hold that failed leaves it zero, so begin will not restore
       settings that were never changed. */
    holding = 1;
    struct timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    /* Whole seconds and the rest are added apart, then carried. For 1500 ms from 10.7 s: seconds
       become 11, nanoseconds 700000000 + 500000000 = 1200000000, and the carry gives 12.2 s. */
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    /* Spins on purpose: a sleep would give the CPU to the very threads that are to be kept from
       running. The monotonic clock is used because setting the system time does not move it. */
    do
        clock_gettime(CLOCK_MONOTONIC, &now);
    while (now.tv_sec < until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec));
}

/* Undoes hold_cpu for the calling thread. Every thread of the process gets the CPU mask this
   thread had before the hold. */
static void release_cpu(void)
{
    holding = 0;
    bind_threads(&held_cpus);
    sched_setscheduler(0, held_policy, &held_param);
}

/* pthread_once makes threads that arrive together wait until the first has read everything, so
   none sees half a configuration. Called from begin and from the destructor. */
static void config(void)
{
    pthread_once(&config_once, read_config);
}

/* ---- finding the real functions ----------------------------------------- */

static _Atomic(void *) real_fns[F_COUNT];
static _Atomic(void *) libodbc;

/* Tells whether a symbol lies in this very library, by comparing load addresses. Without this test
   a lookup that came back to the interposed function would make FORWARD call itself without end. */
static int is_own(void *sym)
{
    Dl_info mine, theirs;
    if (!dladdr((void *)&config, &mine) || !dladdr(sym, &theirs))
        return 0;
    return mine.dli_fbase == theirs.dli_fbase;
}

/* RTLD_NEXT only sees the global scope: when libodbc came in as a
 * dependency of a dlopen()ed module (perl's XS loading) it is not there, so
 * ask the already loaded library by name. */
static void *real_fn(int id)
{
    void *fn = atomic_load_explicit(&real_fns[id], memory_order_acquire);
    if (fn)
        return fn;
    /* Searches the objects loaded after this one, which is where the driver manager is when the
       program itself is linked with it. */
    fn = dlsym(RTLD_NEXT, fn_names[id]);
    if (fn && is_own(fn))
        fn = NULL;
    if (!fn) {
        void *lib = atomic_load_explicit(&libodbc, memory_order_acquire);
        if (!lib) {
            /* RTLD_NOLOAD gives a handle only if the library is already in the process, which is
               the copy the module uses. Loading it anew is the second resort. The handle is kept
               and never closed, since the addresses in real_fns depend on it. */
            lib = dlopen("libodbc.so.2", RTLD_LAZY | RTLD_NOLOAD);
            if (!lib)
                lib = dlopen("libodbc.so.2", RTLD_LAZY);
            if (lib)
                atomic_store_explicit(&libodbc, lib, memory_order_release);
        }
        if (lib) {
            fn = dlsym(lib, fn_names[id]);
            if (fn && is_own(fn))
                fn = NULL;
        }
    }
    /* A failed lookup is not stored, so the next call tries again and complains again. FORWARD
       turns the NULL into SQL_ERROR with real_called left at zero. */
    if (!fn) {
        const char *why = dlerror();
        complain("odbcfault: cannot find the real %s: %s", fn_names[id], why ? why : "not loaded");
        return NULL;
    }
    atomic_store_explicit(&real_fns[id], fn, memory_order_release);
    return fn;
}

/* ---- per call bookkeeping ------------------------------------------------ */

struct call {
    int id;
    int rule_hit;    /* a rule matched this call */
    SQLRETURN want;  /* its code */
    int pass_diag;   /* its diagnostic comes from the driver manager */
    int forced;      /* the caller saw a code we made up */
    int real_called;
    SQLRETURN real_rc;
};

static void begin(struct call *c, int id)
{
    config();
    c->id = id;
    c->rule_hit = 0;
    c->want = SQL_SUCCESS;
    c->pass_diag = 0;
    c->forced = 0;
    c->real_called = 0;
    c->real_rc = SQL_ERROR;
    /* The counter holds the calls before this one, so adding one gives the 1-based number the
       rules use. The atomic add hands each thread a different number, so just one call can be the
       N-th. */
    unsigned long n = atomic_fetch_add(&fn_calls[id], 1) + 1;
    /* Zero stands for "not counted": parse_rules accepts no rule below 1, so a "*" rule cannot
       match a diagnostic read. */
    unsigned long any = is_diag_read(id) ? 0 : atomic_fetch_add(&any_calls, 1) + 1;
    if (!is_diag_read(id))
        diag3_forget();
    /* Comes before the test for a new hold, so that when two holds could meet, the saved settings
       are the thread's ordinary ones and not those of a hold. */
    if (holding && !is_diag_read(id))
        release_cpu();
    if (id == hold_fn && n == hold_n)
        hold_cpu(hold_ms);
    /* The first matching rule wins and the rest are not looked at. With "SQLFetch@2=-1,*@5=100", a
       second SQLFetch that is also the fifth call overall returns -1. */
    for (size_t i = 0; i < rule_count; i++) {
        const struct rule *r = &rules[i];
        if ((r->fn == id && r->n == n) || (r->fn == ANY_FN && any != 0 && r->n == any)) {
            c->rule_hit = 1;
            c->want = r->rc;
            c->pass_diag = r->pass_diag;
            return;
        }
    }
}

/* Whether the real function is to be called. */
static int call_real(const struct call *c)
{
    /* Any forced code but SQL_SUCCESS_WITH_INFO skips the real call, and that includes 0:
       "SQLExecute@1=0" tells the caller of a success although nothing was executed. */
    return !c->rule_hit || c->want == SQL_SUCCESS_WITH_INFO;
}

/* Called by finish for a code the caller will ask about. An entry stays queued until a diagnostic
   read takes it, however many other calls come between. */
static void push_pending(int id)
{
    pthread_mutex_lock(&pending_lock);
    /* Dropping the oldest moves the head forward and frees the very slot the new entry is then
       written to. This is the case for callers that never read their diagnostics. */
    if (pending_len == PENDING_MAX) { /* forget the oldest rather than block */
        pending_head = (pending_head + 1) % PENDING_MAX;
        pending_len--;
    }
    pending[(pending_head + pending_len) % PENDING_MAX] = id;
    pending_len++;
    pthread_mutex_unlock(&pending_lock);
}

/* Takes the oldest entry. Answers 0 with *id left untouched when nothing is owed, so callers must
   look at the result before they use the id. */
static int pop_pending(int *id)
{
    int found = 0;
    pthread_mutex_lock(&pending_lock);
    if (pending_len > 0) {
        *id = pending[pending_head];
        pending_head = (pending_head + 1) % PENDING_MAX;
        pending_len--;
        found = 1;
    }
    pthread_mutex_unlock(&pending_lock);
    return found;
}

/* The code the caller gets, once the real call (if any) is done. */
static SQLRETURN finish(struct call *c)
{
    /* Without a rule the real code passes through unchanged, including the SQL_ERROR that begin or
       FORWARD put there when the real function could not be found. */
    if (!c->rule_hit)
        return c->real_rc;
    /* For a rule of 1: a real SQL_SUCCESS (0) becomes 1 and counts as forced, while a real
       SQL_NO_DATA (100) is returned as 100, is not marked forced and queues nothing. */
    if (c->want == SQL_SUCCESS_WITH_INFO) {
        /* Only a success can be turned into "success with info"; a real
         * failure or SQL_NO_DATA stays what it is, with its own diagnostic. */
        if (!c->real_called || c->real_rc != SQL_SUCCESS)
            return c->real_rc;
    }
    c->forced = 1;
    /* A forced diagnostic read queues nothing, or reading an error would produce another error to
       read. The second record is queued right behind the first, so two reads in a row hand them
       out in record order. */
    if (!is_diag_read(c->id) && !c->pass_diag) {
        push_pending(c->id);
        if (diag2_set)
            push_pending(F_COUNT + c->id);
    }
    return c->want;
}

/* Differs from NULL on purpose: a null handle is worth logging and appears as in=0x0, while this
   value leaves the field out. */
#define NO_HANDLE ((const void *)-1)
#define NO_OPT (-1L)

/* Builds the whole line first and writes it with one call, as the append mode of the log relies
   on. Handles are printed as numbers and never followed, so logging one that was just freed is
   fine. Statement text and connection strings are not among the arguments and do not reach the
   log. */
static void log_call(const struct call *c, SQLRETURN rc, const void *in, const void *out,
                     long opt, const char *extra)
{
    if (log_fd < 0)
        return;
    char line[256];
    int len = snprintf(line, sizeof line, "%s rc=%d", fn_names[c->id], (int)rc);
    if (in != NO_HANDLE)
        len += snprintf(line + len, sizeof line - (size_t)len, " in=0x%lx",
                        (unsigned long)(uintptr_t)in);
    if (out != NO_HANDLE)
        len += snprintf(line + len, sizeof line - (size_t)len, " out=0x%lx",
                        (unsigned long)(uintptr_t)out);
    if (opt != NO_OPT)
        len += snprintf(line + len, sizeof line - (size_t)len, " opt=%ld", opt);
    if (c->forced)
        len += snprintf(line + len, sizeof line - (size_t)len, " forced");
    if (extra)
        len += snprintf(line + len, sizeof line - (size_t)len, " %s", extra);
    /* Leaves room for the newline. The fields are short, a name, a few numbers and two fixed
       words, so an ordinary line stays well below the size of the buffer. */
    if (len > (int)sizeof line - 2)
        len = (int)sizeof line - 2;
    line[len++] = '\n';
    ssize_t ignored = write(log_fd, line, (size_t)len);
    (void)ignored;
}

static int ok(SQLRETURN rc)
{
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

/* Looks at the real code, not at the one the caller saw. A free forced to -1 never ran and changes
   no counter, so its handle still shows as unfreed; a real success that was turned into "success
   with info" counts as freed. */
static void count_free(const struct call *c, atomic_ulong *counter)
{
    if (!c->real_called)
        return;
    /* A free the driver manager refused (e.g. still connected) left the
     * handle alive: it must not hide a leak. */
    if (ok(c->real_rc))
        atomic_fetch_add(counter, 1);
    else
        atomic_fetch_add(&n_free_failed, 1);
}

/* Ends an allocation: a forced failure hands back no handle, and only a
 * handle the real call made counts as allocated. */
static SQLRETURN finish_alloc(struct call *c, SQLHANDLE *out, atomic_ulong *counter,
                              const void *parent)
{
    /* finish has to come first, as it may queue a diagnostic and sets the forced mark that
       log_call prints. */
    SQLRETURN rc = finish(c);
    /* A skipped call has not written the output, and the caller may hold an uninitialised variable
       there. A null handle is what it would see after a real failure. */
    if (!c->real_called && out)
        *out = SQL_NULL_HANDLE;
    const void *made = out ? *out : NULL;
    if (c->real_called && ok(c->real_rc) && made)
        atomic_fetch_add(counter, 1);
    log_call(c, rc, parent, made, NO_OPT, NULL);
    return rc;
}

/* Runs the real function (when no rule says otherwise) and sets rc. */
#define FORWARD(c, type, ...)                                          \
    do {                                                               \
        if (call_real(&(c))) {                                         \
            __typeof__(type) f_ = (__typeof__(type))real_fn((c).id);   \
            (c).real_called = f_ != NULL;                              \
            (c).real_rc = f_ ? f_(__VA_ARGS__) : SQL_ERROR;            \
        }                                                              \
    } while (0)

/* ---- the interposed functions -------------------------------------------- */

EXPORT SQLRETURN SQL_API SQLAllocEnv(SQLHENV *EnvironmentHandle)
{
    struct call c;
    begin(&c, F_SQLAllocEnv);
    FORWARD(c, SQLRETURN (*)(SQLHENV *), EnvironmentHandle);
    /* An environment has no parent handle, so the log line gets no "in" field. */
    return finish_alloc(&c, EnvironmentHandle, &n_env_alloc, NO_HANDLE);
}

EXPORT SQLRETURN SQL_API SQLAllocConnect(SQLHENV EnvironmentHandle, SQLHDBC *ConnectionHandle)
{
    struct call c;
    begin(&c, F_SQLAllocConnect);
    FORWARD(c, SQLRETURN (*)(SQLHENV, SQLHDBC *), EnvironmentHandle, ConnectionHandle);
    return finish_alloc(&c, ConnectionHandle, &n_dbc_alloc, EnvironmentHandle);
}

EXPORT SQLRETURN SQL_API SQLAllocStmt(SQLHDBC ConnectionHandle, SQLHSTMT *StatementHandle)
{
    struct call c;
    begin(&c, F_SQLAllocStmt);
    FORWARD(c, SQLRETURN (*)(SQLHDBC, SQLHSTMT *), ConnectionHandle, StatementHandle);
    return finish_alloc(&c, StatementHandle, &n_stmt_alloc, ConnectionHandle);
}

EXPORT SQLRETURN SQL_API SQLSetConnectOption(SQLHDBC ConnectionHandle, SQLUSMALLINT Option,
                                             SQLULEN Value)
{
    struct call c;
    begin(&c, F_SQLSetConnectOption);
    FORWARD(c, SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLULEN), ConnectionHandle, Option, Value);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, ConnectionHandle, NO_HANDLE, (long)Option, NULL);
    return rc;
}

/* A rule that skips this call also leaves the output string and its length unwritten, and the
   handle stays unconnected. With a rule of 1 the connection is really made and the caller gets it
   with a diagnostic to read. */
EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR *szConnStrIn,
                                          SQLSMALLINT cbConnStrIn, SQLCHAR *szConnStrOut,
                                          SQLSMALLINT cbConnStrOutMax, SQLSMALLINT *pcbConnStrOut,
                                          SQLUSMALLINT fDriverCompletion)
{
    struct call c;
    begin(&c, F_SQLDriverConnect);
    FORWARD(c,
            SQLRETURN (*)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT,
                          SQLSMALLINT *, SQLUSMALLINT),
            hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut,
            fDriverCompletion);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, hdbc, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLSetStmtOption(SQLHSTMT StatementHandle, SQLUSMALLINT Option,
                                          SQLULEN Value)
{
    struct call c;
    begin(&c, F_SQLSetStmtOption);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLULEN), StatementHandle, Option, Value);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, (long)Option, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option)
{
    struct call c;
    begin(&c, F_SQLFreeStmt);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT), StatementHandle, Option);
    SQLRETURN rc = finish(&c);
    /* SQL_DROP is the option that frees the statement handle. The others close a cursor or release
       bindings and leave the handle alive, so counting them would make the balance of statements
       wrong. */
    if (Option == SQL_DROP)
        count_free(&c, &n_stmt_drop);
    log_call(&c, rc, StatementHandle, NO_HANDLE, (long)Option, NULL);
    return rc;
}

/* Forcing a failure here leaves the real connection open. A later real free of that handle may
   then be refused by the driver manager, which count_free records in n_free_failed. */
EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle)
{
    struct call c;
    begin(&c, F_SQLDisconnect);
    FORWARD(c, SQLRETURN (*)(SQLHDBC), ConnectionHandle);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, ConnectionHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLFreeConnect(SQLHDBC ConnectionHandle)
{
    struct call c;
    begin(&c, F_SQLFreeConnect);
    FORWARD(c, SQLRETURN (*)(SQLHDBC), ConnectionHandle);
    SQLRETURN rc = finish(&c);
    count_free(&c, &n_dbc_free);
    log_call(&c, rc, ConnectionHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLFreeEnv(SQLHENV EnvironmentHandle)
{
    struct call c;
    begin(&c, F_SQLFreeEnv);
    FORWARD(c, SQLRETURN (*)(SQLHENV), EnvironmentHandle);
    /* The environment counter is raised by count_free after finish, though the order does not
       matter to it: it reads real_called and real_rc, which FORWARD has set. */
    SQLRETURN rc = finish(&c);
    count_free(&c, &n_env_free);
    log_call(&c, rc, EnvironmentHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

/* Hands out one scripted diagnostic the way the driver manager would. */
static SQLRETURN put_diag(int forced_fn, SQLCHAR *Sqlstate, SQLINTEGER *NativeError,
                          SQLCHAR *MessageText, SQLSMALLINT BufferLength, SQLSMALLINT *TextLength)
{
    /* Large enough for the longest name: "Forced SQLSetConnectOption failure (second record)" is
       50 characters and the terminator. */
    char fallback[64];
    /* Undoes the encoding of the queue: an entry of F_COUNT or more is the second record of
       function entry - F_COUNT. The subtraction has to happen before the id is used as an index
       into fn_names. */
    int second = forced_fn >= F_COUNT;
    if (second)
        forced_fn -= F_COUNT;
    const char *text = second ? diag2_text : diag_text;
    const char *state = second ? diag2_state : diag_state;
    if (!text) {
        snprintf(fallback, sizeof fallback, "Forced %s failure%s", fn_names[forced_fn],
                 second ? " (second record)" : "");
        text = fallback;
    }
    /* Each output may be NULL and is then skipped. The state buffer needs six bytes when its state
       has five characters, as ODBC callers provide. */
    if (Sqlstate) {
        size_t n = strlen(state);
        memcpy(Sqlstate, state, n + 1);
    }
    if (NativeError)
        *NativeError = second ? diag2_native : diag_native;
    size_t len = strlen(text);
    /* Reports the length of the full text, also when the copy below is cut, so a caller can learn
       how large a buffer it needs. It is capped because the output is a 16-bit type. */
    if (TextLength)
        *TextLength = (SQLSMALLINT)(len > SHRT_MAX ? SHRT_MAX : len);
    if (!MessageText)
        return SQL_SUCCESS;
    size_t room = BufferLength > 0 ? (size_t)BufferLength : 0;
    /* One byte is kept for the terminator. With room for 10, a text of 9 fits whole and gives
       SQL_SUCCESS; a text of 10 is cut to 9 characters and gives SQL_SUCCESS_WITH_INFO. With no
       room nothing is written, not even the terminator. */
    if (room > 0) {
        size_t n = len < room ? len : room - 1;
        memcpy(MessageText, text, n);
        MessageText[n] = '\0';
    }
    /* As the driver manager does: a cut message is "success with info". */
    return len < room ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

EXPORT SQLRETURN SQL_API SQLError(SQLHENV EnvironmentHandle, SQLHDBC ConnectionHandle,
                                  SQLHSTMT StatementHandle, SQLCHAR *Sqlstate,
                                  SQLINTEGER *NativeError, SQLCHAR *MessageText,
                                  SQLSMALLINT BufferLength, SQLSMALLINT *TextLength)
{
    struct call c;
    begin(&c, F_SQLError);
    /* Picks the most specific handle given, statement before connection before environment, which
       is the one whose error an ODBC 2 caller is asking for. It is used for the log line alone. */
    const void *in = StatementHandle ? StatementHandle
                     : ConnectionHandle ? ConnectionHandle : EnvironmentHandle;
    int forced_fn;
    const char *extra = NULL;
    if (!call_real(&c)) {
        /* A failed SQLError is the read that diagnostic was owed to: it is
         * used up, not left to surface at some later unrelated error. */
        pop_pending(&forced_fn);
        c.forced = 1;
        log_call(&c, c.want, in, NO_HANDLE, NO_OPT, NULL);
        return c.want;
    }
    /* The queue comes before the real driver manager, and the handles are not compared: a script
       belongs to the next SQLError, whatever it asks about. Each call takes one entry, so a caller
       that loops until SQL_NO_DATA gets the scripted records first and then what the real one has. */
    if (pop_pending(&forced_fn)) {
        c.real_rc = put_diag(forced_fn, Sqlstate, NativeError, MessageText, BufferLength,
                             TextLength);
        /* Marked as called although the script answered, because finish lets a rule of 1 change a
           success only when real_called is set. */
        c.real_called = 1;
        extra = "scripted";
    } else {
        FORWARD(c,
                SQLRETURN (*)(SQLHENV, SQLHDBC, SQLHSTMT, SQLCHAR *, SQLINTEGER *, SQLCHAR *,
                              SQLSMALLINT, SQLSMALLINT *),
                EnvironmentHandle, ConnectionHandle, StatementHandle, Sqlstate, NativeError,
                MessageText, BufferLength, TextLength);
    }
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, in, NO_HANDLE, NO_OPT, extra);
    return rc;
}

/* A forced error means that the statement never reached the driver, while a rule of 1 lets it run
   and changes just the code. A test of what happens after a statement took effect needs the second
   kind. */
EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT StatementHandle, SQLCHAR *StatementText,
                                       SQLINTEGER TextLength)
{
    struct call c;
    begin(&c, F_SQLExecDirect);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLCHAR *, SQLINTEGER), StatementHandle, StatementText,
            TextLength);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT *ColumnCount)
{
    struct call c;
    begin(&c, F_SQLNumResultCols);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLSMALLINT *), StatementHandle, ColumnCount);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLColAttributes(SQLHSTMT hstmt, SQLUSMALLINT icol,
                                          SQLUSMALLINT fDescType, SQLPOINTER rgbDesc,
                                          SQLSMALLINT cbDescMax, SQLSMALLINT *pcbDesc,
                                          SQLLEN *pfDesc)
{
    struct call c;
    begin(&c, F_SQLColAttributes);
    FORWARD(c,
            SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                          SQLSMALLINT *, SQLLEN *),
            hstmt, icol, fDescType, rgbDesc, cbDescMax, pcbDesc, pfDesc);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, hstmt, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

/* Forcing SQL_NO_DATA, as in "SQLFetch@3=100", ends the rows early for the caller while the real
   cursor stays where the second fetch left it. Like other forced codes it also queues a
   diagnostic, unless ":pass" is given. */
EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle)
{
    struct call c;
    begin(&c, F_SQLFetch);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT), StatementHandle);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

/* When a rule skips the call, neither the target buffer nor the length indicator is written, so
   the caller must go by the code alone. */
EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                    SQLSMALLINT TargetType, SQLPOINTER TargetValue,
                                    SQLLEN BufferLength, SQLLEN *StrLen_or_Ind)
{
    struct call c;
    begin(&c, F_SQLGetData);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *),
            StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT StatementHandle, SQLLEN *RowCount)
{
    struct call c;
    begin(&c, F_SQLRowCount);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLLEN *), StatementHandle, RowCount);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT StatementHandle, SQLCHAR *CatalogName,
                                   SQLSMALLINT NameLength1, SQLCHAR *SchemaName,
                                   SQLSMALLINT NameLength2, SQLCHAR *TableName,
                                   SQLSMALLINT NameLength3, SQLCHAR *TableType,
                                   SQLSMALLINT NameLength4)
{
    struct call c;
    begin(&c, F_SQLTables);
    FORWARD(c,
            SQLRETURN (*)(SQLHSTMT, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLCHAR *,
                          SQLSMALLINT, SQLCHAR *, SQLSMALLINT),
            StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
            NameLength3, TableType, NameLength4);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, StatementHandle, NO_HANDLE, NO_OPT, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLDataSources(SQLHENV EnvironmentHandle, SQLUSMALLINT Direction,
                                        SQLCHAR *ServerName, SQLSMALLINT BufferLength1,
                                        SQLSMALLINT *NameLength1, SQLCHAR *Description,
                                        SQLSMALLINT BufferLength2, SQLSMALLINT *NameLength2)
{
    struct call c;
    begin(&c, F_SQLDataSources);
    FORWARD(c,
            SQLRETURN (*)(SQLHENV, SQLUSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                          SQLCHAR *, SQLSMALLINT, SQLSMALLINT *),
            EnvironmentHandle, Direction, ServerName, BufferLength1, NameLength1, Description,
            BufferLength2, NameLength2);
    SQLRETURN rc = finish(&c);
    /* The log shows the direction, which tells the first call of a listing from those that
       continue it. */
    log_call(&c, rc, EnvironmentHandle, NO_HANDLE, (long)Direction, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLDrivers(SQLHENV henv, SQLUSMALLINT fDirection, SQLCHAR *szDriverDesc,
                                    SQLSMALLINT cbDriverDescMax, SQLSMALLINT *pcbDriverDesc,
                                    SQLCHAR *szDriverAttributes, SQLSMALLINT cbDrvrAttrMax,
                                    SQLSMALLINT *pcbDrvrAttr)
{
    struct call c;
    begin(&c, F_SQLDrivers);
    FORWARD(c,
            SQLRETURN (*)(SQLHENV, SQLUSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                          SQLCHAR *, SQLSMALLINT, SQLSMALLINT *),
            henv, fDirection, szDriverDesc, cbDriverDescMax, pcbDriverDesc, szDriverAttributes,
            cbDrvrAttrMax, pcbDrvrAttr);
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, henv, NO_HANDLE, (long)fDirection, NULL);
    return rc;
}

/* ---- ODBC 3 entry points (the object interface) --------------------------
 *
 * The same forwarding, forcing, logging and counting as above. Handle
 * allocations and frees log opt=HandleType and count with the ODBC 2 ones,
 * so one balance covers both styles. SQLGetDiagRec is a diagnostic read like
 * SQLError: after a forced code, record 1 is the scripted diagnostic (and
 * record 2 the TAVREL_FAULT_DIAG2 one) and the same handle then has no
 * further record until the next call that is not a diagnostic read (the
 * real handle may still hold an older, unrelated record, since the forced
 * call never reached the driver).
 */

static _Atomic(const void *) diag3_handle; /* the handle last given a script */

/* Run by begin for each call that is not a diagnostic read, so a script lasts just as long as a
   driver manager would keep a handle's records at most: until the next ordinary call, here one on
   any handle. */
static void diag3_forget(void)
{
    atomic_store(&diag3_handle, NULL);
}

/* Looks without taking, so that asking how many records there are leaves them in the queue for
   SQLGetDiagRec. */
static int pending_any(void)
{
    pthread_mutex_lock(&pending_lock);
    int any = pending_len > 0;
    pthread_mutex_unlock(&pending_lock);
    return any;
}

/* NULL for a type that is not counted, such as a descriptor; callers must test for it. */
static atomic_ulong *alloc_counter(SQLSMALLINT type)
{
    switch (type) {
    case SQL_HANDLE_ENV: return &n_env_alloc;
    case SQL_HANDLE_DBC: return &n_dbc_alloc;
    case SQL_HANDLE_STMT: return &n_stmt_alloc;
    default: return NULL;
    }
}

/* The counterpart of alloc_counter and to be kept in step with it: a type counted on one side only
   would look like a leak. Statements share n_stmt_drop with SQLFreeStmt. */
static atomic_ulong *free_counter(SQLSMALLINT type)
{
    switch (type) {
    case SQL_HANDLE_ENV: return &n_env_free;
    case SQL_HANDLE_DBC: return &n_dbc_free;
    case SQL_HANDLE_STMT: return &n_stmt_drop;
    default: return NULL;
    }
}

/* One call on one handle, with an option (an attribute, a column) logged. */
#define SIMPLE3(c, handle, opt)                              \
    do {                                                     \
        SQLRETURN rc_ = finish(&(c));                        \
        log_call(&(c), rc_, (handle), NO_HANDLE, (opt), NULL); \
        return rc_;                                          \
    } while (0)

EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle,
                                        SQLHANDLE *OutputHandle)
{
    struct call c;
    begin(&c, F_SQLAllocHandle);
    FORWARD(c, SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *), HandleType, InputHandle,
            OutputHandle);
    SQLRETURN rc = finish(&c);
    /* The same steps as finish_alloc, written out because the counter may be NULL here and the log
       line also carries the handle type. */
    if (!c.real_called && OutputHandle)
        *OutputHandle = SQL_NULL_HANDLE;
    const void *made = OutputHandle ? *OutputHandle : NULL;
    atomic_ulong *counter = alloc_counter(HandleType);
    if (c.real_called && ok(c.real_rc) && made && counter)
        atomic_fetch_add(counter, 1);
    /* The parent of an environment is a null handle by definition, so it is left out of the line,
       as in SQLAllocEnv. */
    log_call(&c, rc, HandleType == SQL_HANDLE_ENV ? NO_HANDLE : InputHandle, made,
             (long)HandleType, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle)
{
    struct call c;
    begin(&c, F_SQLFreeHandle);
    FORWARD(c, SQLRETURN (*)(SQLSMALLINT, SQLHANDLE), HandleType, Handle);
    SQLRETURN rc = finish(&c);
    atomic_ulong *counter = free_counter(HandleType);
    /* A handle of an uncounted type changes neither the free counter nor n_free_failed, even when
       its free is refused. */
    if (counter)
        count_free(&c, counter);
    log_call(&c, rc, Handle, NO_HANDLE, (long)HandleType, NULL);
    return rc;
}

EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute,
                                       SQLPOINTER Value, SQLINTEGER StringLength)
{
    struct call c;
    begin(&c, F_SQLSetEnvAttr);
    FORWARD(c, SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER), EnvironmentHandle,
            Attribute, Value, StringLength);
    /* SIMPLE3 finishes, logs and returns from this function, so nothing may be placed after it. */
    SIMPLE3(c, EnvironmentHandle, (long)Attribute);
}

EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute,
                                       SQLPOINTER Value, SQLINTEGER BufferLength,
                                       SQLINTEGER *StringLength)
{
    struct call c;
    begin(&c, F_SQLGetEnvAttr);
    FORWARD(c, SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *),
            EnvironmentHandle, Attribute, Value, BufferLength, StringLength);
    SIMPLE3(c, EnvironmentHandle, (long)Attribute);
}

EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute,
                                           SQLPOINTER Value, SQLINTEGER StringLength)
{
    struct call c;
    begin(&c, F_SQLSetConnectAttr);
    FORWARD(c, SQLRETURN (*)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER), ConnectionHandle,
            Attribute, Value, StringLength);
    /* The log names the attribute but not its value. Turning autocommit off and turning it on
       again therefore give lines with the same opt. */
    SIMPLE3(c, ConnectionHandle, (long)Attribute);
}

EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute,
                                           SQLPOINTER Value, SQLINTEGER BufferLength,
                                           SQLINTEGER *StringLength)
{
    struct call c;
    begin(&c, F_SQLGetConnectAttr);
    FORWARD(c, SQLRETURN (*)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *),
            ConnectionHandle, Attribute, Value, BufferLength, StringLength);
    SIMPLE3(c, ConnectionHandle, (long)Attribute);
}

EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute,
                                        SQLPOINTER Value, SQLINTEGER StringLength)
{
    struct call c;
    begin(&c, F_SQLSetStmtAttr);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER), StatementHandle,
            Attribute, Value, StringLength);
    SIMPLE3(c, StatementHandle, (long)Attribute);
}

EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute,
                                        SQLPOINTER Value, SQLINTEGER BufferLength,
                                        SQLINTEGER *StringLength)
{
    struct call c;
    begin(&c, F_SQLGetStmtAttr);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *),
            StatementHandle, Attribute, Value, BufferLength, StringLength);
    SIMPLE3(c, StatementHandle, (long)Attribute);
}

/* Whether a call comes from inside the driver manager itself (unixODBC's
 * SQLEndTran asks SQLGetInfo through its exported name): such calls are not
 * the module's, so they are only forwarded, never forced, logged or counted. */
static int from_manager(const void *caller, int id)
{
    /* dladdr names the loaded object an address lies in. The caller's return address and the real
       function having the same load address means that the driver manager called itself. If the
       real function cannot be found the answer is 0, and the ordinary path reports SQL_ERROR. */
    Dl_info who, real;
    void *fn = real_fn(id);
    return fn && dladdr(caller, &who) && dladdr(fn, &real) && who.dli_fbase == real.dli_fbase;
}

EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType,
                                    SQLPOINTER InfoValue, SQLSMALLINT BufferLength,
                                    SQLSMALLINT *StringLength)
{
    typedef SQLRETURN (*info_fn)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *);
    /* The return address has to be taken here and not in from_manager, where it would point into
       this library. The test comes before begin, so an inner call does not advance the counters
       and shift the N of a rule. */
    if (from_manager(__builtin_return_address(0), F_SQLGetInfo)) {
        /* Cannot be NULL at this point: from_manager has just found the function, and real_fn
           keeps what it found. */
        info_fn f = (info_fn)real_fn(F_SQLGetInfo);
        return f(ConnectionHandle, InfoType, InfoValue, BufferLength, StringLength);
    }
    struct call c;
    begin(&c, F_SQLGetInfo);
    FORWARD(c, info_fn, ConnectionHandle, InfoType, InfoValue, BufferLength, StringLength);
    SIMPLE3(c, ConnectionHandle, (long)InfoType);
}

/* A forced failure leaves the statement handle unprepared in the real driver manager, so later
   calls that are not forced meet that state and answer accordingly. */
EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT StatementHandle, SQLCHAR *StatementText,
                                    SQLINTEGER TextLength)
{
    struct call c;
    begin(&c, F_SQLPrepare);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLCHAR *, SQLINTEGER), StatementHandle, StatementText,
            TextLength);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT StatementHandle, SQLSMALLINT *ParameterCount)
{
    struct call c;
    begin(&c, F_SQLNumParams);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLSMALLINT *), StatementHandle, ParameterCount);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT *pfSqlType,
                                          SQLULEN *pcbParamDef, SQLSMALLINT *pibScale,
                                          SQLSMALLINT *pfNullable)
{
    struct call c;
    begin(&c, F_SQLDescribeParam);
    FORWARD(c,
            SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT *, SQLULEN *, SQLSMALLINT *,
                          SQLSMALLINT *),
            hstmt, ipar, pfSqlType, pcbParamDef, pibScale, pfNullable);
    SIMPLE3(c, hstmt, (long)ipar);
}

/* The opt in the log is the parameter number, so the lines show which placeholders were bound and
   in what order. A skipped call leaves the parameter's earlier binding, if it had one, in force. */
EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar,
                                          SQLSMALLINT fParamType, SQLSMALLINT fCType,
                                          SQLSMALLINT fSqlType, SQLULEN cbColDef,
                                          SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                                          SQLLEN cbValueMax, SQLLEN *pcbValue)
{
    struct call c;
    begin(&c, F_SQLBindParameter);
    FORWARD(c,
            SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                          SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *),
            hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax,
            pcbValue);
    SIMPLE3(c, hstmt, (long)ipar);
}

EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                    SQLSMALLINT TargetType, SQLPOINTER TargetValue,
                                    SQLLEN BufferLength, SQLLEN *StrLen_or_Ind)
{
    struct call c;
    begin(&c, F_SQLBindCol);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *),
            StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
    SIMPLE3(c, StatementHandle, (long)ColumnNumber);
}

EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation,
                                        SQLLEN FetchOffset)
{
    struct call c;
    begin(&c, F_SQLFetchScroll);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLSMALLINT, SQLLEN), StatementHandle, FetchOrientation,
            FetchOffset);
    SIMPLE3(c, StatementHandle, (long)FetchOrientation);
}

EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT StatementHandle, SQLSETPOSIROW RowNumber,
                                   SQLUSMALLINT Operation, SQLUSMALLINT LockType)
{
    struct call c;
    begin(&c, F_SQLSetPos);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT),
            StatementHandle, RowNumber, Operation, LockType);
    SIMPLE3(c, StatementHandle, (long)Operation);
}

/* A real SQL_NEED_DATA is not a plain success, so a rule of 1 leaves it as it is and the caller
   goes on to SQLParamData as usual. */
EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle)
{
    struct call c;
    begin(&c, F_SQLExecute);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT), StatementHandle);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT StatementHandle, SQLPOINTER *Value)
{
    struct call c;
    begin(&c, F_SQLParamData);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLPOINTER *), StatementHandle, Value);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT StatementHandle, SQLPOINTER Data,
                                    SQLLEN StrLen_or_Ind)
{
    struct call c;
    begin(&c, F_SQLPutData);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT, SQLPOINTER, SQLLEN), StatementHandle, Data, StrLen_or_Ind);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                        SQLCHAR *ColumnName, SQLSMALLINT BufferLength,
                                        SQLSMALLINT *NameLength, SQLSMALLINT *DataType,
                                        SQLULEN *ColumnSize, SQLSMALLINT *DecimalDigits,
                                        SQLSMALLINT *Nullable)
{
    struct call c;
    begin(&c, F_SQLDescribeCol);
    FORWARD(c,
            SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                          SQLSMALLINT *, SQLULEN *, SQLSMALLINT *, SQLSMALLINT *),
            StatementHandle, ColumnNumber, ColumnName, BufferLength, NameLength, DataType,
            ColumnSize, DecimalDigits, Nullable);
    SIMPLE3(c, StatementHandle, (long)ColumnNumber);
}

/* The log shows the field asked for and not the column, unlike SQLDescribeCol, whose opt is the
   column number. */
EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                         SQLUSMALLINT FieldIdentifier,
                                         SQLPOINTER CharacterAttribute, SQLSMALLINT BufferLength,
                                         SQLSMALLINT *StringLength, SQLLEN *NumericAttribute)
{
    struct call c;
    begin(&c, F_SQLColAttribute);
    FORWARD(c,
            SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                          SQLSMALLINT *, SQLLEN *),
            StatementHandle, ColumnNumber, FieldIdentifier, CharacterAttribute, BufferLength,
            StringLength, NumericAttribute);
    SIMPLE3(c, StatementHandle, (long)FieldIdentifier);
}

EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT StatementHandle)
{
    struct call c;
    begin(&c, F_SQLMoreResults);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT), StatementHandle);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle)
{
    struct call c;
    begin(&c, F_SQLCloseCursor);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT), StatementHandle);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

/* A forced code skips the real cancel, so a statement that is running goes on running while the
   caller is told otherwise. */
EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT StatementHandle)
{
    struct call c;
    begin(&c, F_SQLCancel);
    FORWARD(c, SQLRETURN (*)(SQLHSTMT), StatementHandle);
    SIMPLE3(c, StatementHandle, NO_OPT);
}

/* A forced failure leaves the real transaction open, neither committed nor rolled back. With a
   rule of 1 it is really ended and the caller merely gets a diagnostic along with the success. The
   opt in the log tells a commit from a rollback. */
EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle,
                                    SQLSMALLINT CompletionType)
{
    struct call c;
    begin(&c, F_SQLEndTran);
    FORWARD(c, SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT), HandleType, Handle,
            CompletionType);
    SIMPLE3(c, Handle, (long)CompletionType);
}

EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT HandleType, SQLHANDLE Handle,
                                       SQLSMALLINT RecNumber, SQLCHAR *Sqlstate,
                                       SQLINTEGER *NativeError, SQLCHAR *MessageText,
                                       SQLSMALLINT BufferLength, SQLSMALLINT *TextLength)
{
    struct call c;
    begin(&c, F_SQLGetDiagRec);
    int forced_fn;
    if (!call_real(&c)) {
        pop_pending(&forced_fn); /* used up, as with SQLError */
        c.forced = 1;
        log_call(&c, c.want, Handle, NO_HANDLE, (long)RecNumber, NULL);
        return c.want;
    }
    const char *extra = NULL;
    /* A queued script starts with record 1 on whichever handle is read first. Higher records take
       from the queue only on the handle that got record 1, so a read of record 2 elsewhere does
       not steal the second entry. */
    if ((RecNumber == 1 || atomic_load(&diag3_handle) == (const void *)Handle) &&
        pop_pending(&forced_fn)) {
        /* From here on this handle is answered by the script until the next call that is not a
           diagnostic read. */
        atomic_store(&diag3_handle, (const void *)Handle);
        c.real_rc = put_diag(forced_fn, Sqlstate, NativeError, MessageText, BufferLength,
                             TextLength);
        c.real_called = 1;
        extra = "scripted";
    } else if (Handle && atomic_load(&diag3_handle) == (const void *)Handle) {
        /* The scripted records are all there is: read again, or the end. */
        if (RecNumber == 1) {
            /* The entry that named the forced function has left the queue by now, so a repeated
               read of record 1 passes this function's own id. It shows in the text only when
               TAVREL_FAULT_DIAG gave none. */
            forced_fn = F_SQLGetDiagRec;
            c.real_rc = put_diag(forced_fn, Sqlstate, NativeError, MessageText, BufferLength,
                                 TextLength);
        } else if (RecNumber > 2 && RecNumber <= diag_records) {
            c.real_rc = put_diag(F_COUNT + F_SQLGetDiagRec, Sqlstate, NativeError, MessageText,
                                 BufferLength, TextLength);
        } else {
            /* With the default of 2 records, a loop over a two-record script ends at record 3.
               With TAVREL_FAULT_DIAG_RECORDS=4, records 3 and 4 repeat the second one and record 5
               ends the loop. */
            c.real_rc = SQL_NO_DATA;
        }
        c.real_called = 1;
        extra = "scripted";
    } else {
        FORWARD(c,
                SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR *, SQLINTEGER *,
                              SQLCHAR *, SQLSMALLINT, SQLSMALLINT *),
                HandleType, Handle, RecNumber, Sqlstate, NativeError, MessageText, BufferLength,
                TextLength);
    }
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, Handle, NO_HANDLE, (long)RecNumber, extra);
    return rc;
}

/* The record count agrees with SQLGetDiagRec: one record while a script is
 * owed or was just handed out for this handle. */
EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT HandleType, SQLHANDLE Handle,
                                         SQLSMALLINT RecNumber, SQLSMALLINT DiagIdentifier,
                                         SQLPOINTER DiagInfo, SQLSMALLINT BufferLength,
                                         SQLSMALLINT *StringLength)
{
    struct call c;
    begin(&c, F_SQLGetDiagField);
    const char *extra = NULL;
    /* Only the record count is scripted; other fields go to the real driver manager. A queued
       entry counts for whatever handle is asked about, since the queue does not know whose it is.
       A rule that forces this call leaves the queue as it is. */
    if (call_real(&c) && DiagIdentifier == SQL_DIAG_NUMBER &&
        (pending_any() || (Handle && atomic_load(&diag3_handle) == (const void *)Handle))) {
        /* Two when a second record is configured, matching the two entries finish queues for a
           forced call. */
        if (DiagInfo)
            *(SQLINTEGER *)DiagInfo = diag2_set ? 2 : 1;
        c.real_called = 1;
        c.real_rc = SQL_SUCCESS;
        extra = "scripted";
    } else {
        FORWARD(c,
                SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLSMALLINT, SQLPOINTER,
                              SQLSMALLINT, SQLSMALLINT *),
                HandleType, Handle, RecNumber, DiagIdentifier, DiagInfo, BufferLength,
                StringLength);
    }
    SQLRETURN rc = finish(&c);
    log_call(&c, rc, Handle, NO_HANDLE, (long)DiagIdentifier, extra);
    return rc;
}

/* ---- counters at exit ---------------------------------------------------- */

__attribute__((destructor)) static void write_counts(void)
{
    /* Reads the configuration here too, so a process that made no ODBC call at all still writes
       its file, with zeros. */
    config();
    /* A forked child that never exec'd carries its parent's counters and
     * would overwrite the parent's file. */
    if (!counts_path || getpid() != config_pid)
        return;
    /* Truncates, unlike the log: the file holds the totals of the last process that wrote it. */
    int fd = open(counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        complain("odbcfault: cannot write TAVREL_FAULT_COUNTS %s: %s", counts_path,
                 strerror(errno));
        return;
    }
    char buf[512];
    /* Each alloc line equals its free line when no handle was left behind. "calls" leaves out
       diagnostic reads, two kinds of which have their own lines, and calls the driver manager made
       to itself appear nowhere. */
    int len = snprintf(buf, sizeof buf,
                       "env_alloc %lu\nenv_free %lu\ndbc_alloc %lu\ndbc_free %lu\n"
                       "stmt_alloc %lu\nstmt_drop %lu\ncalls %lu\nerror_calls %lu\n"
                       "free_failed %lu\ndiagrec_calls %lu\n",
                       atomic_load(&n_env_alloc), atomic_load(&n_env_free),
                       atomic_load(&n_dbc_alloc), atomic_load(&n_dbc_free),
                       atomic_load(&n_stmt_alloc), atomic_load(&n_stmt_drop),
                       atomic_load(&any_calls), atomic_load(&fn_calls[F_SQLError]),
                       atomic_load(&n_free_failed), atomic_load(&fn_calls[F_SQLGetDiagRec]));
    if (len > 0) {
        ssize_t ignored = write(fd, buf, (size_t)len < sizeof buf ? (size_t)len : sizeof buf - 1);
        (void)ignored;
    }
    close(fd);
}
