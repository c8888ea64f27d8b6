// What the C++ benchmark programs share: stopping on a failed ODBC call
// with the driver's first record, and the process's peak memory. Each
// program defines kProgram, the name its messages start with.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern const char* const kProgram;

[[noreturn]] inline void fail(const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (handle != nullptr)
        SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &length);
    std::fprintf(stderr, "%s: %s failed: [%s] %s\n", kProgram, what, state, text);
    std::exit(2);
}

inline void check(SQLRETURN rc, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    if (!SQL_SUCCEEDED(rc)) fail(what, type, handle);
}

// Peak resident set of this process, in kB.
inline long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
