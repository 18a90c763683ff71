// The platform services plug-ins run on: value ownership, the global queue and the host clock.
#include "platform/plugin_host/host.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::plugin_host::Ref;

TEST(PlatformValues, CountLiveObjectsAndCompareByValue) {
  // The count covers the whole process, so the checks are made relative to where it stood at the
  // start.
  const int64_t base = ovplat_live_objects();
  OvRef a = ovplat_string_create("box acquired");
  OvRef b = ovplat_string_create("box acquired");
  OvRef n = ovplat_number_create_i32(-7);
  // Two strings with the same text still count as two objects, which is why the equality below is
  // one of value and not of identity.
  EXPECT_EQ(ovplat_live_objects(), base + 3);
  EXPECT_TRUE(ovplat_equal(a, b));
  EXPECT_FALSE(ovplat_equal(a, n));
  int32_t v = 0;
  EXPECT_TRUE(ovplat_number_get_i32(n, &v));
  EXPECT_EQ(v, -7);
  EXPECT_FALSE(ovplat_number_get_i32(a, &v));
  // The extra reference is taken and given back, so the one from creation must still keep the
  // object alive.
  ovplat_retain(a);
  ovplat_release(a);
  EXPECT_EQ(ovplat_live_objects(), base + 3) << "a retained object went away early";
  for (OvRef r : {a, b, n}) ovplat_release(r);
  EXPECT_EQ(ovplat_live_objects(), base);

  // Booleans are shared constants outside the count.
  ovplat_release(ovplat_boolean(true));
  EXPECT_TRUE(ovplat_boolean_value(ovplat_boolean(true)));
  EXPECT_EQ(ovplat_live_objects(), base);
}

TEST(PlatformValues, UUIDsParseOnlyTheirTextForm) {
  Ref u = Ref::adopt(ovplat_uuid_create_from_string("443ABAB8-E7B3-491A-B985-BEB9187030DB"));
  OvUUIDBytes bytes{};
  ASSERT_TRUE(ovplat_uuid_get_bytes(u.get(), &bytes));
  // Bytes follow the text from left to right: the leading "44" is byte 0 and the closing "DB" is
  // byte 15.
  EXPECT_EQ(bytes.byte[0], 0x44);
  EXPECT_EQ(bytes.byte[15], 0xDB);
  Ref same = Ref::adopt(ovplat_uuid_create_from_bytes(bytes));
  EXPECT_TRUE(ovplat_equal(u.get(), same.get()));
  // In order: empty, the right length of 36 but with a hyphen missing and a digit added, a last
  // digit that is not hexadecimal, and one character short.
  for (const char* bad : {"", "443ABAB8E7B3-491A-B985-BEB9187030DB0", "443ABAB8-E7B3-491A-B985-BEB9187030DG",
                          "443ABAB8-E7B3-491A-B985-BEB9187030D"}) {
    EXPECT_EQ(ovplat_uuid_create_from_string(bad), nullptr) << bad;
  }
}

// The queue takes plain functions, which cannot capture, so the list is reached through this
// pointer. It points at a local of the test, so no block may still be queued when that test
// returns.
std::vector<int>* g_order = nullptr;
// The context is the number itself cast to a pointer, and it is not dereferenced.
void record(void* ctx) { g_order->push_back(static_cast<int>(reinterpret_cast<intptr_t>(ctx))); }
void requeue(void* ctx) {
  record(ctx);
  ovplat_dispatch_async(record, reinterpret_cast<void*>(intptr_t{99}));
}

TEST(PlatformQueue, ManualModeRunsBlocksOnlyWhenAskedAndDelaysOnItsOwnClock) {
  std::vector<int> order;
  g_order = &order;
  ovplat_dispatch_after(1000, record, reinterpret_cast<void*>(intptr_t{3}));
  ovplat_dispatch_async(requeue, reinterpret_cast<void*>(intptr_t{1}));
  ovplat_dispatch_async(record, reinterpret_cast<void*>(intptr_t{2}));
  EXPECT_TRUE(order.empty());
  // Blocks 1 and 2 run, then the 99 that block 1 queued meanwhile, which makes three. Block 3 is
  // not due yet.
  EXPECT_EQ(ovplat_queue_run_due(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 99}));
  // One unit short of the delay of 1000, so nothing runs; the next single unit makes it due.
  EXPECT_EQ(ovplat_queue_advance(999), 0u);
  EXPECT_EQ(ovplat_queue_advance(1), 1u);
  EXPECT_EQ(order.back(), 3);

  ovplat_dispatch_after(5000000000ull, record, reinterpret_cast<void*>(intptr_t{4}));
  // A flush also runs blocks whose delay has not passed, without the clock being advanced.
  EXPECT_EQ(ovplat_queue_flush(), 1u);
  EXPECT_EQ(order.back(), 4);
  EXPECT_EQ(ovplat_queue_pending(), 0u);
}

TEST(PlatformClock, ManualTicksAndTimebase) {
  ovplat_clock_set_manual(true, 500);
  EXPECT_EQ(ovplat_host_time(), 500u);
  ovplat_clock_advance(25);
  EXPECT_EQ(ovplat_host_time(), 525u);
  EXPECT_FALSE(ovplat_clock_set_timebase(0, 3));
  EXPECT_TRUE(ovplat_clock_set_timebase(125, 3));
  uint32_t numer = 0, denom = 0;
  ovplat_host_timebase(&numer, &denom);
  EXPECT_EQ(numer, 125u);
  EXPECT_EQ(denom, 3u);
  // Leaves manual mode, after which exact values are unknown and only a clock that does not run
  // backwards can be checked.
  ovplat_clock_set_manual(false, 0);
  const uint64_t t = ovplat_host_time();
  EXPECT_GE(ovplat_host_time(), t);
}

TEST(PlatformVectors, ClearAndScaleInPlace) {
  float v[5] = {1, -2, 3, 4, 5};
  const float half = 0.5f;
  // Source and destination are the same array. Only the first four of five values are halved, so
  // v[4] stays 5.
  ovplat_vsmul(v, &half, v, 4);
  EXPECT_EQ(v[1], -1.0f);
  EXPECT_EQ(v[4], 5.0f);
  ovplat_vclr(v, 3);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 2.0f);
}

}  // namespace
