/*
 * Appends strerror's text for an errno, in brackets, to a message.
 */
#include "platform/system_error_text.h"

#include <cstring>

std::string SystemErrorText(const std::string& what, int error) { return what + " (" + std::strerror(error) + ")"; }
