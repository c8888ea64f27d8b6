// Reading the arguments of Tavrel::DB's methods into plain C++ values,
// before any lock is taken and before any pointer into them is kept.
#pragma once

#include <cstddef>
#include <vector>

#include "perl/objects.h"

namespace tavrel {

// One value (pinned) into `p`; `place` names it in the errors. A text for
// a placeholder declared binary (`bytes`) is its bytes, never encoded.
bool readValue(Call& c, SV* sv, bool utf8, int place, db::Param& p, bool bytes = false);
// Whether placeholder `i` is declared binary.
bool declaredBytes(const std::vector<db::Declared>& declared, std::size_t i);
// The values of placeholders (the call's arguments), in a buffer that lives
// as long as the call: nothing is left to free if Perl dies. `declared`:
// the statement's declared types (null: none).
bool readParams(Call& c, bool utf8, db::Param*& params,
                const std::vector<db::Declared>* declared = nullptr);
// A text that ODBC reads as one (no reference, no NUL byte); `what` names
// the argument in the error.
bool readName(Call& c, SV* arg, bool utf8, const char* what, const char*& text,
              std::size_t& length);
// The SQL text, the first argument: it is then taken off the arguments and
// kept for the call's errors.
bool readSql(Call& c, bool utf8, const char*& sql, std::size_t& length);
// A time-out: seconds, fractions honoured, 0 for no limit.
bool readSeconds(Call& c, SV* arg, const char* what, double& seconds);

// What Tavrel::DB->binary makes of a value: a read-only copy, marked as
// the module's own (an object blessed into Tavrel::DB::Binary by anything
// else is refused as a value).
SV* newBinary(pTHX_ SV* value);

}  // namespace tavrel
