/*
 * Checks a bounded ring with one producer end and one consumer end, first step by step on one
 * thread and then with the ends on two threads. Values go in by push, try_push or by filling
 * write_slices and calling commit; they come out by pop, try_pop or by reading read_slices and
 * calling release. Small capacities make the positions wrap after a few values, which is where a
 * block splits in two.
 */
#include "rt/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

std::vector<int> iota(int from, int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

}  // namespace

TEST(SpscRing, PushPopAcrossTheWrap) {
  auto [p, c] = rt::SpscRing<int>::make(4);
  EXPECT_EQ(p.capacity(), 4u);
  EXPECT_EQ(p.push(iota(0, 3)), 3u);
  std::vector<int> out(2);
  EXPECT_EQ(c.pop(out), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1}));
  // Three went in and two came out, so one of the four slots is taken: of the values 3 to 7
  // offered here, 6 and 7 stay outside.
  EXPECT_EQ(p.push(iota(3, 5)), 3u);  // only 3 fit
  EXPECT_EQ(p.fill(), 4u);
  EXPECT_EQ(c.available(), 4u);
  EXPECT_EQ(p.free_space(), 0u);
  EXPECT_FALSE(p.try_push(99));
  out.assign(8, -1);
  EXPECT_EQ(c.pop(out), 4u);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 4), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(c.pop(out), 0u);
  EXPECT_FALSE(c.try_pop());
}

TEST(SpscRing, SlicesSplitAtTheWrapAndSkip) {
  auto [p, c] = rt::SpscRing<int>::make(5);
  p.push(iota(0, 4));
  EXPECT_EQ(c.skip(3), 3u);
  auto [a, b] = p.write_slices();  // positions 4 and 0..2
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 3u);
  a[0] = 40;
  b[0] = 50;
  // Only the two slots filled above are published; committing all four free ones would show the
  // consumer values nobody wrote.
  p.commit(2);
  auto [ra, rb] = c.read_slices();
  ASSERT_EQ(ra.size(), 2u);  // 3 and 40
  ASSERT_EQ(rb.size(), 1u);  // 50
  EXPECT_EQ(ra[0], 3);
  EXPECT_EQ(ra[1], 40);
  EXPECT_EQ(rb[0], 50);
  c.release(1);
  EXPECT_EQ(c.available(), 2u);
  EXPECT_EQ(c.clear(), 2u);
  EXPECT_EQ(p.fill(), 0u);
}

TEST(SpscRing, DummyEnds) {
  auto c = rt::SpscRing<float>::dummy_consumer();
  EXPECT_EQ(c.capacity(), 1u);
  EXPECT_EQ(c.available(), 0u);
  EXPECT_FALSE(c.try_pop());
  auto p = rt::SpscRing<float>::dummy_producer();
  EXPECT_TRUE(p.try_push(1.f));
  EXPECT_FALSE(p.try_push(2.f));

  // Handing an end over and leaving a dummy in its place keeps the holder usable.
  auto [real_p, real_c] = rt::SpscRing<float>::make(8);
  auto taken = std::exchange(real_c, rt::SpscRing<float>::dummy_consumer());
  real_p.try_push(1.f);
  EXPECT_EQ(taken.available(), 1u);
  EXPECT_EQ(real_c.available(), 0u);
}

// Producer and consumer on two threads with blocks of varying size: every value arrives once, in
// order. Under TSan this also checks the release/acquire publication of the positions.
TEST(SpscRing, TwoThreadStressKeepsOrder) {
  constexpr std::uint32_t kTotal = 2'000'000;
  auto [p, c] = rt::SpscRing<std::uint32_t>::make(1000);
  std::thread producer([&p = p] {
    std::mt19937 rng(1);
    std::vector<std::uint32_t> block(300);
    std::uint32_t next = 0;
    while (next < kTotal) {
      // Blocks are 1 to 300 values long, capped by what is left. A push may take only part of a
      // block, so the loop below offers the rest again.
      std::size_t n = std::min<std::size_t>(1 + rng() % block.size(), kTotal - next);
      for (std::size_t i = 0; i < n; ++i) block[i] = next + static_cast<std::uint32_t>(i);
      std::size_t done = 0;
      while (done < n) {
        done += p.push(std::span<const std::uint32_t>(block.data() + done, n - done));
        if (done < n) std::this_thread::yield();
      }
      next += static_cast<std::uint32_t>(n);
    }
  });
  // Both seeds are fixed, so the sequence of random numbers repeats from run to run while the
  // thread timing does not.
  std::mt19937 rng(2);
  std::vector<std::uint32_t> out(257);
  std::uint32_t expect = 0;
  bool ordered = true;
  while (expect < kTotal && ordered) {
    std::size_t n = c.pop(std::span<std::uint32_t>(out.data(), 1 + rng() % out.size()));
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i] != expect++) ordered = false;
    }
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expect, kTotal);
  EXPECT_EQ(c.available(), 0u);
}
