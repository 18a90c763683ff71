#pragma once
// A test helper: while a CaptureLog is alive, it records every line the logger writes (from any
// thread), after redaction and level filtering, exactly as the outputs receive them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.hpp"

namespace diagnostics::testing {

struct CapturedLine {
  Level level;
  std::string target;   // redacted
  std::string message;  // redacted
  std::string line;     // the whole line as written, without the final line feed
};

class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Every line recorded so far, in the order the logger wrote them.
  std::vector<CapturedLine> lines() const;
  // The messages of the recorded lines, optionally only those of one target.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view target) const;
  // Whether some recorded message contains the text.
  bool contains(std::string_view text) const;
  // How many times the logger was flushed while this capture was alive.
  std::size_t flushes() const;
  void clear();

  // Called by the logger.
  void record(CapturedLine line);
  void record_flush();

 private:
  std::vector<CapturedLine> lines_;
  std::size_t flushes_ = 0;
};

}  // namespace diagnostics::testing
