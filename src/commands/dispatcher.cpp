/*
 * Keeps the map from command name to run function that answers the webview's invocations:
 * registration fills it through add, and the handler from invoke_handler looks each call up and
 * runs it.
 */
#include "commands/dispatcher.hpp"

#include <stdexcept>

namespace commands {

std::string detail::error_text(const std::exception& e) { return diagnostics::failure_text(e); }

std::string_view to_text(RunMode mode) noexcept { return mode == RunMode::Sync ? "sync" : "async"; }

std::pair<const std::string, Table::Entry>& Table::add(std::string name, RunMode mode) {
  auto [it, inserted] = entries_.try_emplace(std::move(name), Entry{mode, {}});
  // A duplicate leaves the first entry untouched, because try_emplace inserts nothing when the key
  // exists.
  if (!inserted) throw std::logic_error("command registered twice: " + it->first);
  // std::map nodes stay put as more commands are added, which the run functions rely on: they hold
  // a string_view of this key.
  return *it;
}

bool Table::dispatch(platform::webview::Invocation& inv) const {
  auto it = entries_.find(inv.cmd);
  if (it == entries_.end()) return false;
  it->second.run(inv);
  return true;
}

std::vector<std::pair<std::string, RunMode>> Table::names() const {
  std::vector<std::pair<std::string, RunMode>> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.emplace_back(name, entry.mode);
  return out;
}

platform::webview::InvokeHandler invoke_handler(std::shared_ptr<const Table> table) {
  if (!table) {
    auto own = std::make_shared<Table>();
    register_commands(*own);
    table = std::move(own);
  }
  return [table](platform::webview::Invocation& inv) { return table->dispatch(inv); };
}

}  // namespace commands
