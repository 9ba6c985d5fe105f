// The dump mode (--dumpKRS): both KRS copies and the start of the DataStore, written to files for
// support.
#pragma once

#include <cstdint>

// Writes dumpKRS_Mirror.krs, dumpKRS_SMBR.krs and dumpKRS_DS.krs; returns the mode's status.
uint32_t RunDump();
