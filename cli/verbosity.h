// What the verbose count asks of a run: mismatch details on the console and a deeper log.
#pragma once

// The level the log is opened with at start.
constexpr int kStartLogLevel = 5;

struct Verbosity {
    bool consoleVerbose = false;
    int logLevel = kStartLogLevel;
    bool reopenLog = false;  // the log must be opened again at logLevel
};

// 0: nothing; 1: console details; 2 and more: the log as well, at count + 5 but never above 9.
Verbosity VerbosityFor(int verboseCount);
