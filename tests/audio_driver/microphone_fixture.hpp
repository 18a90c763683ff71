#pragma once
// Loads the built virtual microphone bundle into the stand-in host with a manual clock (timebase
// 1/1) and a manual queue, and checks at the end that every platform object the plug-in handed out
// was released.
#include "platform/plugin_host/host.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mic {

using platform::plugin_host::address;
using platform::plugin_host::CycleTimes;
using platform::plugin_host::PlugIn;
using platform::plugin_host::Ref;
using platform::plugin_host::Storage;

constexpr OvObjectID kPlugIn = 1, kBox = 2, kDevice = 3, kInStream = 4, kInVolume = 5, kInMute = 6, kOutStream = 7,
                     kOutVolume = 8, kOutMute = 9, kPitch = 10, kClockSource = 11, kMirror = 12;

inline constexpr uint64_t kStartTicks = 1000000;

class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = ovplat_live_objects();
    PlugIn::use_manual_clock(kStartTicks);
    PlugIn::set_timebase(1, 1);
    plugin_ = std::make_unique<PlugIn>(storage_);
    plugin_->load(OV_MICROPHONE_BUNDLE);
  }

  void TearDown() override {
    plugin_.reset();
    storage_.reset();
    EXPECT_EQ(ovplat_live_objects(), baseline_) << "a platform object was leaked or released twice";
  }

  PlugIn& mic() { return *plugin_; }

  template <typename T>
  T value(OvObjectID object, OvPropertySelector selector, OvPropertyScope scope = kOvScopeGlobal) {
    T v{};
    EXPECT_EQ(mic().get_value(object, address(selector, scope), &v), kOvNoError);
    return v;
  }

  std::shared_ptr<Storage> storage_ = std::make_shared<Storage>();
  std::unique_ptr<PlugIn> plugin_;
  int64_t baseline_ = 0;
};

}  // namespace mic
