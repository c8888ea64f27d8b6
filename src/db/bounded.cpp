#include "db/bounded.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

#include "odbc/attributes.h"
#include "odbc/enumerate.h"

#ifdef TAVREL_IODBC
#include <odbcinst.h>
#endif

namespace tavrel::db {

namespace {

bool sameKey(const char* key, std::size_t length, const char* name) noexcept {
    return std::strlen(name) == length && strncasecmp(key, name, length) == 0;
}

// The value of attribute `name` as the driver reads it: braces taken off,
// "}}" read as "}", blanks at the end dropped. False when it is not there.
bool attribute(const char* text, std::size_t size, const char* name, std::string& out) {
    bool found = false;
    forEachAttribute(text, size,
                     [&](const char* k, std::size_t kLength, const char* v, std::size_t length) {
                         if (!sameKey(k, kLength, name)) return true;
                         out.clear();
                         if (length >= 2 && v[0] == '{' && v[length - 1] == '}') {
                             for (std::size_t i = 1; i + 1 < length; ++i) {
                                 out.push_back(v[i]);
                                 if (v[i] == '}' && i + 2 < length && v[i + 1] == '}') ++i;
                             }
                         } else {
                             out.assign(v, length);
                         }
                         while (!out.empty() && out.back() == ' ')
                             out.pop_back();
                         found = true;
                         return false;
                     });
    return found;
}

// A driver's true for an option: 1 (or any number but 0), yes, true, on.
bool yes(const std::string& v) noexcept {
    if (v.empty()) return false;
    if (std::isdigit(static_cast<unsigned char>(v[0])))
        return v.find_first_not_of('0') != std::string::npos;
    return strncasecmp(v.c_str(), "y", 1) == 0 || strncasecmp(v.c_str(), "t", 1) == 0 ||
           strcasecmp(v.c_str(), "on") == 0;
}

bool has(const char* text, std::size_t size, const char* name) {
    std::string ignored;
    return attribute(text, size, name, ignored);
}

#ifdef TAVREL_IODBC
// One key of a section of the driver manager's ini file `file`
// ("odbcinst.ini", "odbc.ini"); empty when it is not there.
std::string profileValue(const std::string& section, const char* key, const char* file) {
    char value[1024] = "";
    int n = SQLGetPrivateProfileString(section.c_str(), key, "", value, sizeof value, file);
    if (n <= 0) return {};
    return std::string(value, strnlen(value, sizeof value - 1));
}
#endif

// The library file of the driver the driver manager lists as `name`
// (its Driver attribute), or `name` itself when it is a path.
std::string libraryOf(SQLHENV henv, const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string library;
    forEachDriver(henv, [&](const char* description, std::size_t length, const char* attributes) {
        if (!library.empty() || length != name.size() ||
            strncasecmp(description, name.data(), length) != 0)
            return;
        // "KEY=value" texts, each ended by a NUL, the list by a second one.
        const char* end = attributes + kDriverText;
        for (const char* at = attributes; at < end && *at != '\0';) {
            std::size_t n = strnlen(at, static_cast<std::size_t>(end - at));
            if (n > 7 && strncasecmp(at, "Driver=", 7) == 0) library.assign(at + 7, n - 7);
            at += n + 1;
        }
    });
#ifdef TAVREL_IODBC
    // iODBC's list gives a driver's entry of [ODBC Drivers] ("Installed"),
    // not its keys: its Driver key is read from odbcinst.ini.
    if (library.empty()) library = profileValue(name, "Driver", "odbcinst.ini");
#endif
    return library;
}

// What the driver manager's lists gave for each name asked, kept for the
// process: walking them costs every connect 0.1 ms for three drivers and
// 0.6 ms for a data source (the driver manager reads its files on each
// step), a look at the files that hold them a few microseconds. The lists
// are walked again once one of those files changed (written, replaced,
// made or removed, or the environment naming them changed).
class LibraryMemo {
public:
    // The library kept for `name` (a DSN's when `source`), false when none
    // is kept for the files as they are now (`files`).
    bool find(const std::string& files, bool source, const std::string& name,
              std::string& library) {
        std::lock_guard<std::mutex> held(lock_);
        if (files != files_) {
            entries_.clear();
            files_ = files;
        }
        for (const Entry& e : entries_)
            if (e.source == source && e.name.size() == name.size() &&
                strcasecmp(e.name.c_str(), name.c_str()) == 0) {
                library = e.library;
                return true;
            }
        return false;
    }
    void keep(const std::string& files, bool source, const std::string& name,
              const std::string& library) {
        std::lock_guard<std::mutex> held(lock_);
        if (files != files_) return;  // they changed during the walk
        if (entries_.size() >= kEntries) entries_.clear();
        entries_.push_back(Entry{source, name, library});
    }

private:
    static constexpr std::size_t kEntries = 64;
    struct Entry {
        bool source;
        std::string name;
        std::string library;
    };
    std::mutex lock_;
    std::string files_;
    std::vector<Entry> entries_;
};

// Never destroyed: a thread may still connect while the process exits.
LibraryMemo& libraryMemo() {
    static LibraryMemo* memo = new LibraryMemo;
    return *memo;
}

// Which files the driver manager reads its lists from, and how each is now
// (its identity, size and times; missing is a state too): unixODBC's
// odbcinst.ini and odbc.ini in ODBCSYSINI (else /etc; ODBCINSTINI names
// the first), the user's ODBCINI (else ~/.odbc.ini), and iODBC's
// ~/.odbcinst.ini, ODBCINSTINI as a path, SYSODBCINSTINI and SYSODBCINI.
std::string configFiles() {
    const char* sys = std::getenv("ODBCSYSINI");
    const char* inst = std::getenv("ODBCINSTINI");
    const char* user = std::getenv("ODBCINI");
    const char* home = std::getenv("HOME");
    const std::string dir = sys != nullptr && *sys != '\0' ? sys : "/etc";
    std::string paths[] = {
        inst != nullptr && std::strchr(inst, '/') != nullptr ? std::string(inst)
        : inst != nullptr && *inst != '\0'                   ? dir + "/" + inst
                                                             : dir + "/odbcinst.ini",
        dir + "/odbc.ini",
        user != nullptr && *user != '\0' ? std::string(user)
                                         : std::string(home != nullptr ? home : "") + "/.odbc.ini",
        std::string(home != nullptr ? home : "") + "/.odbcinst.ini",
        "/etc/odbcinst.ini",
        "/etc/odbc.ini",
        std::getenv("SYSODBCINSTINI") != nullptr ? std::getenv("SYSODBCINSTINI") : "",
        std::getenv("SYSODBCINI") != nullptr ? std::getenv("SYSODBCINI") : "",
    };
    std::string files;
    for (const std::string& path : paths) {
        struct stat st;
        char state[160] = "-";
        if (::stat(path.c_str(), &st) == 0)
            std::snprintf(state, sizeof state, "%llx.%llx.%llx.%lld.%ld.%lld.%ld",
                          static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino),
                          static_cast<unsigned long long>(st.st_size),
                          static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                          static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
        files += path;
        files += '=';
        files += state;
        files += ';';
    }
    return files;
}

// The library the driver manager's lists give for the driver (or, with
// `source`, the data source) `name`; empty when they hold none.
std::string lookUp(SQLHENV henv, bool source, const std::string& name) {
    std::string driver = name;
    if (source) {
        driver.clear();
        // The driver manager lists a data source with its driver's name.
        forEachDataSource(henv, [&](const char* entry, std::size_t entryLength,
                                    const char* description, std::size_t descriptionLength) {
            if (driver.empty() && entryLength == name.size() &&
                strncasecmp(entry, name.data(), entryLength) == 0)
                driver.assign(description, descriptionLength);
        });
#ifdef TAVREL_IODBC
        // iODBC lists only the data sources [ODBC Data Sources] names; it
        // connects to the others all the same.
        if (driver.empty()) driver = profileValue(name, "Driver", "odbc.ini");
#endif
    }
    if (driver.empty()) return {};
    return libraryOf(henv, driver);
}

}  // namespace

std::string driverLibrary(SQLHENV henv, const char* text, std::size_t length) {
    std::string name;
    const bool source = !attribute(text, length, "DRIVER", name);
    if (source && (!attribute(text, length, "DSN", name) || name.empty())) return {};
    if (name.empty()) return {};
    const std::string files = configFiles();
    std::string library;
    if (!libraryMemo().find(files, source, name, library)) {
        library = lookUp(henv, source, name);
        libraryMemo().keep(files, source, name, library);
    }
    std::size_t slash = library.rfind('/');
    if (slash != std::string::npos) library.erase(0, slash + 1);
    for (char& c : library)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return library;
}

Reading boundedReading(SQLHENV henv, const char* text, std::size_t length) noexcept {
    Reading r;
    try {
        std::string library = driverLibrary(henv, text, length);
        std::string value;
        if (library.find("psqlodbc") != std::string::npos) {
            // Through a cursor, Fetch rows at a time; the script's
            // UseDeclareFetch (either value) is its choice.
            if (!attribute(text, length, "UseDeclareFetch", value)) {
                r.extra = "UseDeclareFetch=1;";
                if (!has(text, length, "Fetch"))
                    r.extra += "Fetch=" + std::to_string(kCursorRows) + ";";
                value = "1";
            }
            if (yes(value)) r.mode = ReadMode::Cursor;
        } else if (library.find("sqlite3odbc") != std::string::npos) {
            // Stepping (StepAPI=1) is left to the script. The module bounds
            // its fetches by the time-out and ends a stepped statement that
            // is finished or let go of (Statement::endSteps), but a row
            // comes per fetch (a text may arrive cut, and a stepped row
            // cannot be fetched again), and the driver's steps cost 8 %
            // more instructions than the whole result. And a result still
            // open keeps its tables locked against DROP on its connection
            // and against every other connection's write.
            if (attribute(text, length, "StepAPI", value) && yes(value)) r.mode = ReadMode::Steps;
        }
    } catch (...) {
        r = Reading{};
    }
    return r;
}

}  // namespace tavrel::db
