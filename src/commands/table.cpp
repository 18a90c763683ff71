#include "commands/driver.hpp"
#include "commands/groups.hpp"

namespace commands {

// One call per group of commands; each group registers its commands one call each. A command is
// added here only once what it does exists. bridge_start opens bridges through the BridgeStarter the
// set-up step manages.
void register_commands(Table& table) {
  register_lifecycle(table);
  register_bridge_start(table);
  register_mic(table);
  register_overlay(table);
  register_permissions(table);
  register_secrets(table);
  register_service(table);
  register_ui_errors(table);
  register_devices(table);
  register_driver(table);
  register_exports(table);
  register_updates(table);
  register_engine_test(table);
}

}  // namespace commands
