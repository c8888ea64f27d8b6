// The object interface's core without Perl: a program over src/odbc and
// src/db alone connects, writes a few rows with placeholders, reads them
// back through a cursor and prints each value as "column: length bytes,
// first bytes". Built and run by t/plain-cursor.t; it shows that those two
// layers build and link with nothing from the layers above them.
//
//   plain-cursor 'connection string'
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "db/session.h"
#include "db/statement.h"

using namespace tavrel;
using namespace tavrel::db;

namespace {

// Returns 1 in every case, so main can print the diagnostics and pass on the exit status in a
// single return statement.
int failed(const char* what, const Diagnostics& d) {
    std::printf("failed: %s (%s)\n", what, d.call);
    for (int i = 0; i < d.count; ++i)
        std::printf("  %s %d %s\n", d.records[i].state, static_cast<int>(d.records[i].native),
                    d.records[i].text.c_str());
    return 1;
}

// Opens the statement and runs the SQL in one step; if open fails, && stops before run is tried.
// With the default arguments it sends no parameters, as for CREATE and SELECT below.
bool run(Statement& st, const char* sql, Param* params = nullptr, int count = 0) {
    return st.open() && st.run(sql, std::strlen(sql), params, count);
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage exits with 2, which a caller can tell from the 1 that failed returns.
    if (argc != 2) {
        std::fprintf(stderr, "usage: plain-cursor 'connection string'\n");
        return 2;
    }
    ConnectOptions options;
    options.connection = argv[1];
    options.length = std::strlen(argv[1]);
    options.loginTimeout = 10;
    Diagnostics failure;
    SessionRef session = connect(options, failure);
    if (!session) return failed("connect", failure);

    // A long value, read with SQLGetData in more than one piece.
    const std::string longText(100000, 'x');
    int status = 0;
    {
        // The handles live in this inner block so that they are gone before disconnect is called
        // on the session below.
        StatementRef create = newStatement(session, failure);
        StatementRef insert = newStatement(session, failure);
        StatementRef select = newStatement(session, failure);
        if (!create || !insert || !select) return failed("statement", failure);
        std::lock_guard<ModuleLock> held(session->link->lock);
        if (!run(*create, "CREATE TABLE plain (id INTEGER, name VARCHAR(20), note TEXT)"))
            return failed("create", session->failure);
        // Opened and prepared once, after the table has been created, then executed once for each
        // row with new parameters.
        if (!insert->open()) return failed("insert", session->failure);
        const char* insertSql = "INSERT INTO plain VALUES (?, ?, ?)";
        if (!insert->prepare(insertSql, std::strlen(insertSql)))
            return failed("prepare", session->failure);
        struct Row {
            long long id;
            const char* name;
            const std::string* note;
        } rows[] = {{1, "one", nullptr}, {2, "two", &longText}, {3, nullptr, nullptr}};
        for (const Row& r : rows) {
            // Built anew for each row, so a null name or note leaves its Param as constructed.
            // Declared outside the loop, row 3 would still carry "two" and the long text from row
            // 2.
            Param p[3];
            p[0].kind = Param::Integer;
            p[0].integer = r.id;
            if (r.name != nullptr) {
                p[1].kind = Param::Text;
                p[1].data = r.name;
                p[1].length = std::strlen(r.name);
            }
            if (r.note != nullptr) {
                p[2].kind = Param::Text;
                p[2].data = r.note->data();
                p[2].length = r.note->size();
            }
            if (!insert->execute(p, 3)) return failed("execute", session->failure);
        }

        if (!run(*select, "SELECT id, name, note FROM plain ORDER BY id"))
            return failed("select", session->failure);
        std::printf("columns: %zu\n", select->reader.columns().size());
        int got = 0;
        // A positive result means a row is ready, zero ends the loop normally and a negative one
        // is a failure, told apart after the loop.
        while ((got = select->advance()) > 0) {
            for (std::size_t i = 0; i < select->reader.columns().size(); ++i) {
                Value v;
                if (!select->value(i, v)) return failed("value", session->failure);
                const std::string& name = select->reader.columns()[i].name;
                // At most 8 bytes are shown, though the full length is printed: "one" gives "3
                // bytes, one", the long note "100000 bytes, xxxxxxxx". The precision bounds the
                // read, so the data needs no terminator.
                if (v.null)
                    std::printf("%s: NULL\n", name.c_str());
                else
                    std::printf("%s: %zu bytes, %.*s\n", name.c_str(), v.length,
                                static_cast<int>(v.length < 8 ? v.length : 8), v.data);
            }
        }
        // Records the failure without returning, so "end" is still printed and the session is
        // disconnected.
        if (got < 0) status = failed("fetch", session->failure);
        std::printf("end\n");
    }
    // The earlier guard ended with the block, so the lock is taken again for disconnect.
    std::lock_guard<ModuleLock> held(session->link->lock);
    disconnect(*session);
    return status;
}
