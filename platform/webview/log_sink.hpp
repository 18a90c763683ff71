#pragma once
// Where the framework writes its own lines (connections, refused messages, a failed restart) and
// the page's log calls. The framework keeps no logger of its own: the application hands it one
// when it builds the app (and to a backend it makes before that); without one, lines are dropped.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::webview {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

class LogSink {
 public:
  using WriteFn = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
  using FlushFn = std::function<void()>;

  LogSink() = default;
  LogSink(WriteFn write, FlushFn flush) : write_(std::move(write)), flush_(std::move(flush)) {}

  void write(LogLevel level, std::string_view target, std::string_view message) const {
    if (write_) write_(level, target, message);
  }
  // Called before the process may end, so nothing written is lost.
  void flush() const {
    if (flush_) flush_();
  }

  template <class... A>
  void error(std::string_view target, fmt::format_string<A...> f, A&&... a) const {
    line(LogLevel::Error, target, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) const {
    line(LogLevel::Warn, target, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(std::string_view target, fmt::format_string<A...> f, A&&... a) const {
    line(LogLevel::Info, target, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void line(LogLevel level, std::string_view target, fmt::format_string<A...> f, A&&... a) const {
    if (write_) write_(level, target, fmt::format(f, std::forward<A>(a)...));
  }

  WriteFn write_;
  FlushFn flush_;
};

}  // namespace platform::webview
