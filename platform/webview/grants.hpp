#pragma once
// Which framework and plugin operations a page may call. A grant names one operation
// ("store.get", "window.hide") and the windows it is granted to; only the application's own
// page (a local origin) is ever granted anything. Application commands are never gated here.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

struct Grant {
  std::string operation;             // "<group>.<operation>"
  std::vector<std::string> windows;  // labels
};

class GrantSet {
 public:
  GrantSet() = default;
  explicit GrantSet(std::vector<Grant> grants);

  // True when `operation` is granted to the window `label` and the caller is the local page.
  bool allows(std::string_view operation, std::string_view label, bool local_origin) const;
  // Every granted operation name, sorted.
  std::vector<std::string> operations() const;

 private:
  std::set<std::pair<std::string, std::string>, std::less<>> allowed_;  // (operation, label)
};

}  // namespace platform::webview
