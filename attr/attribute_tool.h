// The attribute mode (--modifyAttr): reads, or with --modifyValue writes, one attribute of the
// drive's reserve area.
#pragma once

#include <cstdint>

// Reads (valueGiven false) or writes one reserve-area attribute; returns the mode's status.
uint32_t RunAttributeTool(int32_t AttrType, bool valueGiven, int32_t AttrValue);
