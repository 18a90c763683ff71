#pragma once
// A framework plugin: initialised in registration order while the application is built, and
// answering the page's "plugin:<name>.<operation>" calls that the grants allow.

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/webview/json.hpp"

namespace platform::webview {

class AppHandle;

// Who made a call: the window's label and the page's origin as the backend saw them.
struct Caller {
  std::string label;
  std::string origin;
  bool local = true;  // the application's own page
};

// Thrown by a plugin for an operation it does not implement; the router answers the page with a
// "not supported" text, distinct from a refusal by the grants.
struct UnsupportedOperation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The group name of its operations ("store" for "plugin:store.get").
  virtual std::string name() const = 0;
  // Throws to fail the build of the application.
  virtual void initialize(AppHandle& app) {}
  // One granted operation. Returns the reply's value; throws Error (or any std::exception) to
  // reject with its text, or UnsupportedOperation.
  virtual Json call(std::string_view operation, const Json& args, const Caller& caller) = 0;
};

}  // namespace platform::webview
