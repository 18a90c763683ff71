#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/dispatcher.hpp"

namespace {

// "name mode" per line of the checked-in list; comments and reasons dropped.
std::vector<std::string> checked_in() {
  std::ifstream in(OV_SOURCE_DIR "/tests/commands/registered_commands.txt");
  EXPECT_TRUE(in.good());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name, mode;
    if (words >> name >> mode) out.push_back(name + " " + mode);
  }
  return out;
}

TEST(CommandTable, RegistersExactlyTheCheckedInCommandsWithTheirModes) {
  commands::Table table;
  commands::register_commands(table);
  std::vector<std::string> registered;
  for (const auto& [name, mode] : table.names())
    registered.push_back(name + " " + std::string(commands::to_text(mode)));
  EXPECT_EQ(registered, checked_in());
}

}  // namespace
