// The process's whole command line as one text, as the Windows service of the same name gives it.
#pragma once

#include <string>
#include <vector>

// The arguments joined with single blanks; a word that is empty or holds a blank, tab or double
// quote is put in double quotes, with each inner quote and the backslashes before it escaped.
// The text stays valid until the process ends.
const char* GetCommandLineA();

// The joining and quoting that GetCommandLineA applies to the process's arguments.
std::string JoinCommandLine(const std::vector<std::string>& words);
