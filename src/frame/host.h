// The interpreter's stack as the result list sees it; shared by the
// frame's files only (it needs the interpreter's headers).
#pragma once

#include "frame/call.h"

namespace tavrel {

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
