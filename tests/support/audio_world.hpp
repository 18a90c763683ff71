#pragma once
// A simulated audio world on the manual clock whose teardown audit fails the running test instead
// of aborting, so a leak shows as a test failure naming what was left open.

#include <gtest/gtest.h>

#include "platform/audio/world.hpp"

namespace test_support {

inline platform::audio::WorldOptions checked_world() {
  platform::audio::WorldOptions o;
  o.clock = platform::audio::ClockMode::Manual;
  o.on_leaks = [](const std::vector<std::string>& leaks) {
    for (auto& l : leaks) ADD_FAILURE() << "left open at teardown: " << l;
  };
  return o;
}

}  // namespace test_support
