/*
 * Flattens grants into a set of (operation, window label) pairs, which a permission check then
 * looks up whole.
 */
#include "platform/webview/grants.hpp"

#include <algorithm>

namespace platform::webview {

GrantSet::GrantSet(std::vector<Grant> grants) {
  for (auto& g : grants) {
    for (auto& w : g.windows) allowed_.emplace(g.operation, w);
  }
}

bool GrantSet::allows(std::string_view operation, std::string_view label, bool local_origin) const {
  if (!local_origin) return false;
  return allowed_.count(std::pair<std::string, std::string>(operation, label)) > 0;
}

std::vector<std::string> GrantSet::operations() const {
  std::vector<std::string> out;
  for (const auto& [op, label] : allowed_) {
    // The set is ordered by operation first, so equal names are neighbours and comparing with the
    // last one drops repeats.
    if (out.empty() || out.back() != op) out.push_back(op);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace platform::webview
