#include "commands/groups.hpp"
#include "updates/workflows.hpp"

namespace commands {

void register_updates(Table& table) {
  // Never waits for the busy gate: the page reads the status while a workflow runs.
  table.sync("update_status", Logged::Yes, no_args,
             [](const Call& call, NoArgs) { return call.app.state<updates::UpdateState>().status(); });
  table.async("update_check", Logged::Yes, no_args,
              [](Call call, NoArgs) { return updates::update_check(std::move(call.app)); });
  table.async("update_download", Logged::Yes, no_args,
              [](Call call, NoArgs) { return updates::update_download(std::move(call.app)); });
  table.async("update_install", Logged::Yes, no_args,
              [](Call call, NoArgs) { return updates::install(std::move(call.app)); });
}

}  // namespace commands
