/*
 * Keeps one in-memory queue of messages per window label, guarded by mutex_, which deliver() fills
 * and the event methods read. In the other direction, send() passes a page's message to the router
 * and blocks until the reply callback fires or time runs out. Page loads and close requests are
 * posted to the main thread, so they take effect only once its loop is drained, for example by
 * pump(). attach() has to come first: without a live app, send() returns nothing and the posted
 * actions are dropped.
 */
#include "platform/webview/headless/headless.hpp"

#include <future>

#include "platform/webview/main_loop.hpp"
#include "platform/webview/router.hpp"

namespace platform::webview::headless {

void HeadlessBackend::attach(const AppHandle& app) { app_ = app.downgrade(); }

void HeadlessBackend::create_window(Window& window) {
  {
    std::lock_guard lock(mutex_);
    pages_[window.label()];
  }
  // Runs after the lock is released, because a load can lead to deliver(), which takes the same
  // non-recursive mutex.
  reload(window.label());
}

void HeadlessBackend::window_destroyed(const std::string& label) {
  std::lock_guard lock(mutex_);
  pages_.erase(label);
}

void HeadlessBackend::deliver(const std::string& label, std::string message) {
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(label);
    if (it == pages_.end()) return;
    it->second.push_back(std::move(message));
  }
  // Waiters for different labels share this one condition variable, so waking a single one could
  // pick a thread whose page did not change.
  cv_.notify_all();
}

std::optional<std::string> HeadlessBackend::send(const std::string& label, const std::string& message,
                                                 std::chrono::milliseconds timeout, const std::string& origin) {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  // The callback shares ownership of the promise and the flag, since a reply may arrive after this
  // call has timed out and returned. The flag lets only the first reply through; a second
  // set_value would throw.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  Caller caller{label, origin, is_local_origin(origin)};
  app->router().receive(caller, message, [promise, answered](std::string reply) {
    if (!answered->exchange(true)) promise->set_value(std::move(reply));
  });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

Reply HeadlessBackend::invoke(const std::string& label, const std::string& cmd, Json args,
                              std::chrono::milliseconds timeout, const std::string& origin) {
  Json message = {{"kind", "invoke"}, {"id", next_id_++}, {"cmd", cmd}, {"args", std::move(args)}};
  auto text = send(label, message.dump(), timeout, origin);
  if (!text) return Reply{false, nullptr, "no answer"};
  Json reply = Json::parse(*text);
  if (reply.value("ok", false)) return Reply{true, reply["value"], {}};
  return Reply{false, nullptr, reply.value("error", "")};
}

std::vector<Json> HeadlessBackend::events(const std::string& label) const {
  std::vector<Json> out;
  std::lock_guard lock(mutex_);
  auto it = pages_.find(label);
  if (it == pages_.end()) return out;
  // Reading does not consume: the messages stay queued until clear_events() or the window's
  // destruction.
  for (const auto& m : it->second) {
    Json j = Json::parse(m);
    out.push_back(Json{{"event", j["event"]}, {"payload", j["payload"]}});
  }
  return out;
}

bool HeadlessBackend::wait_events(const std::string& label, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is a total since the last clear, not new arrivals: with 2 messages held, a count of
  // 3 waits for one more. A missing page never satisfies it, even for 0.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = pages_.find(label);
    return it != pages_.end() && it->second.size() >= count;
  });
}

void HeadlessBackend::clear_events(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(label);
  if (it != pages_.end()) it->second.clear();
}

void HeadlessBackend::user_close(const std::string& label) {
  if (auto app = app_.lock()) {
    WeakAppHandle weak = app_;
    app->run_on_main_thread([weak, label] {
      if (auto a = weak.lock()) a->close_requested(label);
    });
  }
}

void HeadlessBackend::reload(const std::string& label) {
  if (auto app = app_.lock()) {
    // The queued task holds a weak handle, so it does not keep the app alive.
    WeakAppHandle weak = app_;
    // A page load starts and finishes on the main thread, as a native web view reports it.
    app->run_on_main_thread([weak, label] {
      if (auto a = weak.lock()) {
        a->page_loaded(label, PageLoad::Started);
        a->page_loaded(label, PageLoad::Finished);
      }
    });
  }
}

void HeadlessBackend::launch_again() {
  if (auto app = app_.lock()) app->reopen();
}

std::optional<int> HeadlessBackend::pump() {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  return app->main_loop().run_pending();
}

}  // namespace platform::webview::headless
