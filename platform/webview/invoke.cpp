#include "platform/webview/invoke.hpp"

#include <atomic>

namespace platform::webview {

struct Resolver::State {
  Json id;
  ReplyFn send;
  std::atomic<bool> answered{false};

  void answer(std::string message) {
    bool expected = false;
    if (!answered.compare_exchange_strong(expected, true)) return;
    if (send) send(std::move(message));
  }

  ~State() {
    if (!answered.load()) {
      try {
        answer(error_message(id, kDroppedAnswer));
      } catch (...) {
        // A transport that fails while a resolver is being dropped has nobody left to tell.
      }
    }
  }
};

Resolver::Resolver(Json id, ReplyFn send) : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
  state_->send = std::move(send);
}

void Resolver::resolve(Json value) const {
  std::string message;
  try {
    message = ok_message(state_->id, value);
  } catch (const Json::exception& e) {
    // A value that cannot be written as JSON (invalid UTF-8) still answers the call.
    message = error_message(state_->id, std::string("could not serialise the result: ") + e.what());
  }
  state_->answer(std::move(message));
}

void Resolver::reject(std::string error) const { state_->answer(error_message(state_->id, error)); }

bool Resolver::answered() const { return state_->answered.load(); }

std::string Resolver::ok_message(const Json& id, const Json& value) {
  Json reply = {{"kind", "reply"}, {"id", id}, {"ok", true}, {"value", value}};
  return reply.dump();
}

std::string Resolver::error_message(const Json& id, const std::string& error) {
  Json reply = {{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", error}};
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform::webview
