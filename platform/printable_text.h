// Text taken from a file, an argument or the environment, made safe to quote in a log line.
#pragma once

#include <string>
#include <string_view>

// Every byte outside printable ASCII (0x20..0x7E) becomes \n, \r, \t or \xNN, so that no quoted
// text can start a line of its own or reach a terminal as a control sequence: bytes from 0x80 up
// can be C1 controls (U+009B, a CSI, is 0xC2 0x9B in UTF-8).
std::string EscapeControls(std::string_view text);
