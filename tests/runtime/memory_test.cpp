// Memory: alignment and reuse of pooled blocks, blocks too large for the pool, the permanent arena, and
// the figures that show what the pool hands out. The sanitizer build takes every block from the C
// library, so the pool's own figures are checked only where the pool serves.
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr bool pooled = rt::memory_is_pooled;

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

TEST(RuntimeMemory, EveryBlockIsAlignedAndHoldsWhatItWasAskedFor) {
  // Sizes around each step of 16 bytes, the largest pooled size, and past it.
  std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 257, 1023, 1024, 1025, 5000};
  std::vector<unsigned char*> blocks;
  for (std::size_t size : sizes) {
    auto* p = static_cast<unsigned char*>(rt::allocate(size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p)) << size;
    EXPECT_FALSE(rt::is_permanent(p)) << size;
    std::memset(p, static_cast<int>(size & 0xFF), size);
    blocks.push_back(p);
  }
  // No block overlaps another: each still holds its own bytes.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (std::size_t k = 0; k < sizes[i]; ++k) {
      ASSERT_EQ(blocks[i][k], static_cast<unsigned char>(sizes[i] & 0xFF)) << sizes[i] << " at " << k;
    }
  }
  for (unsigned char* p : blocks) rt::deallocate(p);
  rt::deallocate(nullptr);
}

TEST(RuntimeMemory, AGivenBackBlockServesTheNextRequestOfItsSize) {
  if (!pooled) GTEST_SKIP() << "every block comes from the C library in this build";
  void* first = rt::allocate(40);
  rt::deallocate(first);
  void* again = rt::allocate(33);  // the same 48-byte size
  EXPECT_EQ(again, first);
  void* other = rt::allocate(49);  // the next size: another block
  EXPECT_NE(other, first);
  rt::deallocate(again);
  rt::deallocate(other);
}

TEST(RuntimeMemory, TheFiguresFollowThePool) {
  const rt::MemoryStatistics before = rt::memory_statistics();
  void* small = rt::allocate(100);
  void* large = rt::allocate(4000);
  const rt::MemoryStatistics during = rt::memory_statistics();
  if (pooled) {
    EXPECT_EQ(during.pool_blocks, before.pool_blocks + 1);
    EXPECT_EQ(during.pool_bytes, before.pool_bytes + 100);
    EXPECT_EQ(during.pool_live_bytes, before.pool_live_bytes + 112);
    EXPECT_GE(during.pool_high_water, during.pool_live_bytes);
    EXPECT_EQ(during.library_blocks, before.library_blocks + 1) << "too large for the pool";
  } else {
    EXPECT_EQ(during.pool_blocks, before.pool_blocks);
    EXPECT_EQ(during.library_blocks, before.library_blocks + 2);
  }
  EXPECT_EQ(during.library_bytes, before.library_bytes + (pooled ? 4000 : 4100));
  rt::deallocate(small);
  rt::deallocate(large);
  EXPECT_EQ(rt::memory_statistics().pool_live_bytes, before.pool_live_bytes);
}

TEST(RuntimeMemory, PermanentMemoryIsKeptAndKnownAsPermanent) {
  const std::size_t before = rt::memory_statistics().permanent_bytes;
  auto* p = static_cast<unsigned char*>(rt::allocate_permanent(24));
  EXPECT_TRUE(aligned(p));
  EXPECT_TRUE(rt::is_permanent(p));
  EXPECT_TRUE(rt::is_permanent(p + 23));
  EXPECT_EQ(rt::memory_statistics().permanent_bytes, before + 32);
  std::memset(p, 7, 24);
  rt::deallocate(p);  // kept: nothing else is handed this memory
  void* next = rt::allocate_permanent(8);
  EXPECT_NE(next, p);
  EXPECT_EQ(p[0], 7);
}

}  // namespace
