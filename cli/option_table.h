// The tool's option table: the seven argtable2 entries in the order of the usage block, and the
// reading rules the tool keeps on top of the library.
#pragma once

#include <argtable2.h>

#include <cstdio>
#include <string>
#include <vector>

class OptionTable {
public:
    // Makes the seven entries; a failed allocation leaves its entry null (see Complete).
    OptionTable();
    // Releases the entries if Free has not done so.
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // False when an entry could not be made.
    bool Complete();
    // Parses argv; returns the number of errors (at most the collector's 20). The sync value
    // reads 0 when --sync is absent; the other two values only count when given.
    int Parse(int argc, char** argv);
    // One line per error, each starting with programName and ": ".
    void PrintErrors(std::FILE* out, const char* programName) const;
    // "Usage: " and programName, the syntax line, then one glossary line per option.
    void PrintUsage(std::FILE* out, const char* programName);
    // Releases the entries; the entry pointers are null afterwards.
    void Free();

    arg_lit* help = nullptr;
    arg_int* sync = nullptr;
    arg_lit* dumpKRS = nullptr;
    arg_int* modifyAttr = nullptr;
    arg_int* modifyValue = nullptr;
    arg_lit* verbose = nullptr;
    struct arg_end* end = nullptr;  // the error collector

private:
    static constexpr int kEntryCount = 7;
    void* table_[kEntryCount] = {};
    // Option texts that mended error lines point at; kept until the table is released.
    std::vector<std::string> errorTexts_;

    void MendErrors(int argc, char** argv);
};
