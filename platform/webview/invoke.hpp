#pragma once
// One invocation of an application command from a page, and the one-shot answer to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/webview/json.hpp"

namespace platform::webview {

// Sends one text message to the page that made a call. Any thread; never waits for the main thread.
using ReplyFn = std::function<void(std::string message)>;

// The answer given when every copy of an unanswered resolver is dropped (a command task that was
// cancelled or lost), so the page's call never hangs.
inline constexpr const char* kDroppedAnswer = "command ended without an answer";

// Answers one invocation exactly once: the first resolve or reject is sent, later ones are
// ignored. Copies share the answer; when the last copy goes unanswered it rejects with
// kDroppedAnswer. Thread-safe.
class Resolver {
 public:
  Resolver(Json id, ReplyFn send);

  void resolve(Json value) const;
  void reject(std::string error) const;
  bool answered() const;

  // The wire form of an answer: {"kind":"reply","id":..,"ok":true,"value":..} or
  // {"kind":"reply","id":..,"ok":false,"error":".."}.
  static std::string ok_message(const Json& id, const Json& value);
  static std::string error_message(const Json& id, const std::string& error);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::webview
