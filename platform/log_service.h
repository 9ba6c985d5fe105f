// The product's log service: one log file, one line per message, each with a time stamp and its
// level. Messages whose level is above the level the log was opened with are left out.
#pragma once

#include <cstdint>

// Opens (appending) the log file named, at the given level. The trailing arguments are kept for
// the product's signature: pass 1, 0, nullptr. A log that others may read or write is not
// appended to: it is kept as fileName.1 and a fresh owner-only log starts, with a level-4 line
// saying so (see OpenOutputFile). Returns 0, or an errno value when the file could not be opened
// or was refused as an output file: the log then stays silent and nothing is printed. A write
// that fails later silences the log the same way.
int TsLogInit(const char* fileName, uint8_t level, int append, int flags, void* reserved);
// Closes the log so that TsLogInit may be called again. Returns 0.
int TsLogTerm();
// Appends one printf-formatted message at the given level.
void TsLogAudit(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends a hexadecimal dump of length bytes at data, at the given level.
void TsLogHexdump(int level, const void* data, uint32_t length);

// Line format of the log file, one line per message (a hex dump gives one line per 16 bytes):
//   YYYY-MM-DD HH:MM:SS.mmm [L] message
// where L is the message's level in decimal. Hex dump lines read
//   OOOOOOOO  HH HH ... HH  |text|
// with the offset in the dumped block, up to 16 bytes in hex, and the bytes 0x20..0x7E as text.
