// Hash tables that give memory back. An unordered container keeps the bucket array of its
// largest size for good; a table that held an entry per peer of a mesh that then shrank
// would hold it for the rest of the run.
#pragma once

#include <cstddef>

namespace tarnwick_core {

// After erasing: once the table is less than an eighth full, its buckets shrink to twice its
// size. The rehash happens only after the table lost most of what it held since the last
// one, so its cost is amortised over those erasures.
template <class Table>
void shrink_after_erase(Table& table) {
  constexpr std::size_t kMinBuckets = 64;
  if (table.bucket_count() > kMinBuckets && table.size() * 8 < table.bucket_count())
    table.rehash(table.size() * 2);
}

}  // namespace tarnwick_core
