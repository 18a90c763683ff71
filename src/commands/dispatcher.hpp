#pragma once
// The command table and the one invoke handler the framework calls for every application command.
//
// Registering a command is one call, in the file of the commands it belongs to (see table.cpp):
//
//   table.sync("bridge_status", Logged::Yes, no_args,
//              [](const Call& call, NoArgs) { return state::status_of(call.app); });
//
//   table.async("bridge_cancel_wait", Logged::Yes,
//               [](const Args& a) { return a.required<std::uint64_t>("generation"); },
//               [](Call call, std::uint64_t generation) -> rt::Task<state::ConnectionStatus> { ... });
//
// The decoder reads the parameters in their order and runs before anything else, so a decoding
// failure answers the call without an operation line. A synchronous body runs on the thread that
// delivered the call and must stay short; an asynchronous body runs as a task on the runtime.
// Logged::Yes wraps the body in a diagnostics operation (the polling commands are quiet there:
// only their failures are written); Logged::No runs it bare. A body's result is converted to JSON
// (void gives null); an OvError it throws answers with its display text, any other exception
// with its message. Every call is answered exactly once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "diagnostics/command.hpp"
#include "diagnostics/operation.hpp"
#include "error/ov_error.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace commands {

enum class Logged { Yes, No };

// Whether a command is answered on the delivering thread or as a task on the runtime.
enum class RunMode { Sync, Async };
// "sync" / "async".
std::string_view to_text(RunMode mode) noexcept;

// What a command body knows of its caller.
struct Call {
  platform::webview::AppHandle app;
  std::string window;  // the label of the invoking window
};

namespace detail {

template <class R>
Json to_reply(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (std::is_constructible_v<Json, V>) {
    return Json(std::forward<R>(value));
  } else {
    // Types that only know the plain JSON type keep that type's key order.
    return Json::parse(nlohmann::json(std::forward<R>(value)).dump());
  }
}

// Runs `f` and turns its result into the answer; `done` runs between the two, so that the
// operation's succeeded line is written before the reply goes out.
template <class F, class Done>
void answer(const platform::webview::Resolver& resolver, F&& f, Done&& done) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    f();
    done();
    resolver.resolve(nullptr);
  } else {
    Json reply = to_reply(f());
    done();
    resolver.resolve(reply);
  }
}

std::string error_text(const std::exception& e);

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<rt::Task<T>> {
  using type = T;
};

template <class Decode, class Body>
rt::Task<void> run_async(std::string_view name, Logged logged, std::shared_ptr<Decode> decode,
                         std::shared_ptr<Body> body, platform::webview::Invocation inv) {
  using Params = std::invoke_result_t<Decode&, const Args&>;
  using TaskT = std::invoke_result_t<Body&, Call, Params>;
  using R = typename TaskValue<TaskT>::type;
  const platform::webview::Resolver resolver = inv.resolver;
  std::optional<Params> params;
  try {
    Args args(name, inv.args, inv.bytes.has_value());
    params.emplace((*decode)(args));
  } catch (const std::exception& e) {
    resolver.reject(error_text(e));
    co_return;
  }
  Call call{inv.app, inv.window};
  std::exception_ptr error;
  std::string text;
  try {
    TaskT task = (*body)(std::move(call), std::move(*params));
    if (logged == Logged::Yes) task = diagnostics::command<R>(name, std::move(task));
    if constexpr (std::is_void_v<R>) {
      co_await std::move(task);
      resolver.resolve(nullptr);
    } else {
      resolver.resolve(to_reply(co_await std::move(task)));
    }
  } catch (const std::exception& e) {
    error = std::current_exception();
    text = error_text(e);
  }
  if (!error) co_return;
  // A cancelled command unwinds; the dropped resolver answers for it. A body's own
  // operation_aborted, with no cancellation asked for, is an ordinary failure.
  if (rt::is_cancellation(error) && diagnostics::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    std::rethrow_exception(error);
  }
  resolver.reject(text);
}

}  // namespace detail

class Table {
 public:
  // A command answered on the delivering thread. decode: (const Args&) -> Params;
  // body: (const Call&, Params) -> result.
  template <class Decode, class Body>
  void sync(std::string name, Logged logged, Decode decode, Body body) {
    auto& entry = add(std::move(name), RunMode::Sync);
    std::string_view key = entry.first;
    entry.second.run = [key, logged, decode = std::move(decode),
                        body = std::move(body)](platform::webview::Invocation& inv) {
      const auto& resolver = inv.resolver;
      try {
        Args args(key, inv.args, inv.bytes.has_value());
        auto params = decode(args);
        Call call{inv.app, inv.window};
        if (logged == Logged::No) {
          detail::answer(
              resolver, [&] { return body(call, std::move(params)); }, [] {});
          return;
        }
        diagnostics::Operation op(key);
        try {
          detail::answer(
              resolver, [&] { return body(call, std::move(params)); }, [&] { op.finish_ok(); });
        } catch (const std::exception& e) {
          op.finish_error(detail::error_text(e));
          throw;
        }
      } catch (const std::exception& e) {
        resolver.reject(detail::error_text(e));
      }
    };
  }

  // A command run as a task on the runtime. decode: (const Args&) -> Params;
  // body: (Call, Params) -> rt::Task<result>. Arguments are taken by value: the task outlives
  // the call that started it.
  template <class Decode, class Body>
  void async(std::string name, Logged logged, Decode decode, Body body) {
    auto& entry = add(std::move(name), RunMode::Async);
    std::string_view key = entry.first;
    auto d = std::make_shared<Decode>(std::move(decode));
    auto b = std::make_shared<Body>(std::move(body));
    entry.second.run = [key, logged, d, b](platform::webview::Invocation& inv) {
      rt::spawn_detached(detail::run_async(key, logged, d, b, std::move(inv)));
    };
  }

  // Takes the invocation when its name is in the table (exact, case-sensitive match).
  bool dispatch(platform::webview::Invocation& inv) const;
  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  // Every registered name with its mode, in name order.
  std::vector<std::pair<std::string, RunMode>> names() const;

 private:
  struct Entry {
    RunMode mode = RunMode::Sync;
    std::function<void(platform::webview::Invocation&)> run;
  };
  // Throws std::logic_error for a name registered twice.
  std::pair<const std::string, Entry>& add(std::string name, RunMode mode);
  std::map<std::string, Entry, std::less<>> entries_;
};

// Every command of the application, one registration call each.
void register_commands(Table& table);

// The framework's invoke handler over a table (the application's own when none is given).
platform::webview::InvokeHandler invoke_handler(std::shared_ptr<const Table> table = nullptr);

}  // namespace commands
