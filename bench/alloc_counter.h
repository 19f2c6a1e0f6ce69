// Counts heap allocations of the whole process (operator new and OpenSSL's malloc alike) by
// wrapping the C allocator. Link alloc_counter.cpp into a benchmark binary to use it.
#pragma once

#include <cstdint>

namespace vb::bench {
uint64_t AllocCount();
}
