#pragma once

#include <cstdint>

// Writes dumpKRS_Mirror.krs, dumpKRS_SMBR.krs and dumpKRS_DS.krs; returns the mode's status.
uint32_t RunDump();
