/*
 * Defines the banner text and the compiler-stamped build date and time.
 */
#include "cli/banner.h"

const char kBanner[] =
    "CheckKRS version 1.0.0\n"
    "Copyright (c) 2026 The CheckKRS developers. All rights reserved.\n"
    "\n";

const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;
