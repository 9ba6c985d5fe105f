// Text taken from a file, an argument or the environment, made safe to quote in a log line.
#pragma once

#include <string>
#include <string_view>

// Control characters (below 0x20, and 0x7F) become \n, \r, \t or \xNN, so that no quoted text
// can start a line of its own or move the cursor; every other byte is kept as it is.
std::string EscapeControls(std::string_view text);
