// Control of the test executable's replaced allocation functions (malloc,
// calloc, realloc, free and every global operator new and delete).
#pragma once

#include <cstddef>
#include <vector>

namespace kelvane_faults {

// How many allocation sizes an armed stretch records.
constexpr long kRecordedSizes = 64;

// Blocks allocated and not yet freed, over the whole process.
long LiveBlocks();

// From now on allocations are counted from 0, and the one numbered `index`
// fails (none when `index` is negative).
void Arm(long index);

// What was allocated while armed.
struct ArmedCount {
  long allocations = 0;
  bool failed = false;
  std::vector<std::size_t> sizes;  // of the first kRecordedSizes allocations
};
// Stops counting and failing.
ArmedCount Disarm();

}  // namespace kelvane_faults
