/*
 * Holds the command table against a checked-in list and checks how a service command is logged.
 * One test fills a table and compares its names and modes with what checked_in() parses from the
 * text file. The other builds an application, invokes a service command and counts the captured
 * log lines.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "diagnostics/capture_log.hpp"
#include "service/session.hpp"
#include "support/app_fixture.hpp"

namespace {

// "name mode" per line of the checked-in list; comments and reasons dropped.
std::vector<std::string> checked_in() {
  std::ifstream in(OV_SOURCE_DIR "/tests/commands/registered_commands.txt");
  EXPECT_TRUE(in.good());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // The cut comes before the split, so a line that is all comment yields no words and is
    // skipped, as is a name without a mode.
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
  // Vectors compare in order, so the text file has to list the commands in the order names()
  // returns them.
  EXPECT_EQ(registered, checked_in());
}

// The service bodies time themselves; the table must not wrap them in a second operation.
struct ApplicationTable : test_support::AppFixture {};

TEST_F(ApplicationTable, ServiceCommandsWriteOneOperationPerCall) {
  service::testing::reset();
  build([](platform::webview::Builder& b) { b.invoke_handler(commands::invoke_handler()); });
  diagnostics::testing::CaptureLog log;
  auto r = backend->invoke("main", "service_summarize_meeting",
                           {{"transcript", "hello"}, {"primaryLanguage", "en"}, {"secondaryLanguage", "zh"}});
  EXPECT_EQ(r.error, service::kNotConfigured);
  auto lines = log.messages("command");
  // A second operation around the service body would write lines of its own and break this count.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].ends_with("command=service_summarize_meeting started"));
  EXPECT_TRUE(lines[1].find("command=service_summarize_meeting failed") != std::string::npos);
}

}  // namespace
