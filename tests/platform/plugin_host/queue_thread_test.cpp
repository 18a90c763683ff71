// The platform queue on its own worker thread, as plug-ins are hosted outside the tests' manual
// clock: a flush before an unload must leave nothing behind that could still jump into the library.
#include "platform/plugin_host/ovplat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> g_flushing{false};
std::atomic<bool> g_late_block_ran{false};

void late_block(void*) { g_late_block_ran = true; }

// Runs on the worker; queues its follow-up only once the flush is under way, after the flush has
// seen an empty queue.
void block_that_queues_another(void*) {
  while (!g_flushing) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ovplat_dispatch_after(3600ull * 1000000000ull, late_block, nullptr);
}

TEST(PlatformQueueThread, FlushRunsBlocksQueuedByABlockStillRunning) {
  ovplat_queue_set_threaded(true);
  ovplat_dispatch_async(block_that_queues_another, nullptr);
  while (ovplat_queue_pending() != 0) std::this_thread::yield();  // the worker took it
  g_flushing = true;
  ovplat_queue_flush();
  EXPECT_TRUE(g_late_block_ran) << "the flush returned with a block still queued";
  EXPECT_EQ(ovplat_queue_pending(), 0u);
  ovplat_queue_set_threaded(false);
}

}  // namespace
