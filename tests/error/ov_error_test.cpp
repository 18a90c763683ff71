/*
 * Pins the exact wording of OvError messages. A table pairs errors, built through the named
 * factories or from a wrapped error, with the full text expected from both display() and what(),
 * and a second test throws one and catches it as a plain std::exception.
 */
#include "error/ov_error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OvError, DisplayTexts) {
  struct Case {
    OvError error;
    std::string text;
  };
  // A device name is shown quoted with its quotes, backslashes, newlines and tabs escaped, so the
  // message stays on one line. other() adds no prefix, so an empty text stays empty.
  const Case cases[] = {
      {OvError::audio_device_failed("x"), "audio device error: x"},
      {OvError::device_not_found("Mic \"Pro\"\\1"), R"(no device matched the name "Mic \"Pro\"\\1")"},
      {OvError::device_not_found("a\nb\tc"), R"(no device matched the name "a\nb\tc")"},
      {OvError::openai_api("bad"), "openai api error: bad"},
      {OvError::openai_key_missing(), "openai api key not configured"},
      {OvError::vad_failed("v"), "vad model failed: v"},
      {OvError::decoder_failed("d"), "decoder error: d"},
      {OvError::resample_failed("r"), "resample error: r"},
      {OvError::already_running(), "Orvenna is already running"},
      {OvError::not_running(), "Orvenna is not running"},
      {OvError::settings_invalid("s"), "settings error: s"},
      {OvError(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io: No such file or directory (os error 2)"},
      {OvError(error::HttpError{"timed out"}), "http: timed out"},
      {OvError(error::JsonError{"bad key"}), "json: bad key"},
      {OvError::other(""), ""},
      {OvError::other("idle_timeout: Translation stopped."), "idle_timeout: Translation stopped."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // Code that catches std::exception can reach only what(), so it must agree with display().
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
}

TEST(OvError, PropagatesAsException) {
  try {
    throw OvError(std::system_error(EACCES, std::generic_category()));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "io: Permission denied (os error 13)");
  }
}

}  // namespace
