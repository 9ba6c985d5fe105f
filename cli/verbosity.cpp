/*
 * Turns the verbose count into a Verbosity; counts below 2 keep the start level and leave the log
 * alone.
 */
#include "cli/verbosity.h"

#include <algorithm>

namespace {
constexpr int kTopLogLevel = 9;
}

Verbosity VerbosityFor(int verboseCount) {
    Verbosity verbosity;
    verbosity.consoleVerbose = verboseCount >= 1;
    if (verboseCount >= 2) {
        verbosity.reopenLog = true;
        // Count 3 gives level 8; count 4 and above all give 9.
        verbosity.logLevel = std::min(verboseCount + kStartLogLevel, kTopLogLevel);
    }
    return verbosity;
}
