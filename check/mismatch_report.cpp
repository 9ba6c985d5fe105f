/*
 * Records the mismatch kind as ret, so the last mismatch found wins. It also flags an AutoBoot
 * entry and, on a verbose console, prints both entries in hex.
 */
#include "check/mismatch_report.h"

#include <cstdio>

#include "diag/console_hex_dump.h"

void ReportMismatch(int32_t kind, const char* consoleHeading, const KrsEntry& mirrorEntry, const KrsEntry& smbrEntry,
                    const SyncRequest& request, CheckState& state) {
    state.ret = kind;
    if (mirrorEntry.IsAutoBoot()) state.autoBootMismatch = true;

    if (request.consoleVerbose) {
        std::printf("%s", consoleHeading);
        ConsoleHexDump(mirrorEntry.Bytes(), kKrsEntrySize);
        ConsoleHexDump(smbrEntry.Bytes(), kKrsEntrySize);
    }
}
