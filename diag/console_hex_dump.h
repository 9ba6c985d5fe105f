// Bytes shown on the console, as the verbose check shows the entries that differ.
#pragma once

#include <cstdint>

// Prints length bytes at data on standard output, 16 to a line, under a one-line header.
void ConsoleHexDump(const void* data, int32_t length);
