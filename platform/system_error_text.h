// The system's reason for a failure, in the one shape every message uses.
#pragma once

#include <string>

// what, then the reason for error in brackets: "cannot be read (Permission denied)".
std::string SystemErrorText(const std::string& what, int error);
