// A run of sectors and the two questions every bound on a write or a key file asks of it: does it
// lie inside another run, does it overlap one. Runs that would wrap past the last 64-bit sector
// lie inside nothing.
#pragma once

#include <cstdint>
#include <limits>

// Sectors from start on; count may be 0.
struct SectorRun {
    uint64_t start = 0;
    uint64_t count = 0;
};

constexpr uint64_t kLastSector = std::numeric_limits<uint64_t>::max();

constexpr bool Wraps(SectorRun run) { return run.count > kLastSector - run.start; }
// One past the run's last sector, held at the top of the 64-bit range.
constexpr uint64_t EndOf(SectorRun run) { return Wraps(run) ? kLastSector : run.start + run.count; }

constexpr bool Inside(SectorRun inner, SectorRun outer) {
    if (Wraps(inner) || Wraps(outer)) return false;
    return inner.start >= outer.start && EndOf(inner) <= EndOf(outer);
}

constexpr bool Overlap(SectorRun a, SectorRun b) {
    if (a.count == 0 || b.count == 0) return false;
    return a.start < EndOf(b) && b.start < EndOf(a);
}
