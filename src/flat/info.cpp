// The module's release and build information.
#include "flat/operations.h"

namespace tavrel {

namespace {

constexpr const char* kDisplayName = "Tavrel ODBC extension for Perl";
constexpr const char* kVersion = "v960528";
constexpr const char* kReleaseDate = "May 28 1996";
constexpr const char* kAuthor = "The Tavrel developers";
constexpr const char* kCredits =
    "Tavrel: ODBC access for Perl scripts through the unixODBC driver manager.\n"
    "Thanks to everyone who reports faults and sends patches.";

}  // namespace

// __DATE__ ("Mmm dd yyyy", a blank before a one-digit day) and __TIME__
// ("hh:mm:ss") are the moment this file was compiled.
void Info(const Args&, Results& out) {
    out.text(kDisplayName);
    out.text(kVersion);
    out.text(kReleaseDate);
    out.text(kAuthor);
    out.text(__DATE__);
    out.text(__TIME__);
    out.text(kCredits);
}

}  // namespace tavrel
