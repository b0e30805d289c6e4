/*
 * Checks MemoryPool's accounting and allocations. A new or freed pool reports no memory consumed,
 * and one allocation consumes at least a block plus 8 bytes. Allocations of every size tried,
 * including zero and larger than a block, come back 16-byte aligned and distinct, and they keep
 * their contents while the pool lives.
 */
#include "platform/idxsrvutil/MemoryPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace I2 {
namespace {

TEST(MemoryPoolTest, NewAndFreedPoolsConsumeNothing) {
    MemoryPool pool;
    EXPECT_EQ(0u, pool.MemoryConsumed());
    ASSERT_NE(nullptr, pool.AllocateMemory(10));
    EXPECT_GE(pool.MemoryConsumed(), MemoryPool::kBlockSize + 8);
    pool.FreeAll();
    EXPECT_EQ(0u, pool.MemoryConsumed());
    // A second FreeAll on an already empty pool keeps it at zero.
    pool.FreeAll();
    EXPECT_EQ(0u, pool.MemoryConsumed());
}

TEST(MemoryPoolTest, AllocationsAreDistinctAlignedAndKeepTheirBytes) {
    MemoryPool pool;
    struct Alloc {
        char* p;
        uint64_t n;
    };
    std::vector<Alloc> allocs;
    // Small ones, one bigger than a block in between, and empty ones.
    const uint64_t sizes[] = {0, 1, 16, 17, 1000, MemoryPool::kBlockSize + 5, 3, 0, 40000, 40000};
    for (int round = 0; round < 3; ++round) {
        for (uint64_t n : sizes) {
            char* p = pool.AllocateMemory(n);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
            // Each allocation is filled with its index modulo 256. Any overlap between two
            // allocations would overwrite one of them and fail the check below.
            memset(p, static_cast<int>(allocs.size() & 0xFF), n);
            allocs.push_back({p, n});
        }
    }
    for (size_t i = 0; i < allocs.size(); ++i) {
        for (uint64_t k = 0; k < allocs[i].n; ++k) {
            ASSERT_EQ(static_cast<char>(i & 0xFF), allocs[i].p[k]) << "allocation " << i;
        }
        // Pointers must differ even for the zero-byte allocations.
        for (size_t j = i + 1; j < allocs.size(); ++j) ASSERT_NE(allocs[i].p, allocs[j].p);
    }
}

}  // namespace
}  // namespace I2
