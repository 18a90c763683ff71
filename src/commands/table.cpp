#include "commands/dispatcher.hpp"

namespace commands {

// One call per group of commands; each group registers its commands one call each. A command is
// added here only once what it does exists.
void register_commands(Table& table) { (void)table; }

}  // namespace commands
