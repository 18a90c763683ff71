// Stand-in for the system's script runner, for the one script the program sends it:
//
//   osascript -e 'do shell script "<command>" with administrator privileges'
//
// The command is taken out of its string literal (\" and \\ undone, any other escape refused) and
// run with /bin/sh -c, unprivileged: the simulated system's folders belong to the user. With
// OV_OSASCRIPT_CANCEL=1 in the environment it answers as a cancelled credentials prompt. Anything
// else is refused without running a thing.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kHead = "do shell script \"";
constexpr std::string_view kTail = "\" with administrator privileges";

std::optional<std::string> shell_command(std::string_view script) {
  if (script.size() < kHead.size() + kTail.size() || !script.starts_with(kHead) || !script.ends_with(kTail)) {
    return std::nullopt;
  }
  std::string_view literal = script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '"') return std::nullopt;  // the literal would have ended here
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == literal.size() || (literal[i] != '\\' && literal[i] != '"')) return std::nullopt;
    out += literal[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-e") {
    std::fputs("osascript stand-in: only -e 'do shell script \"…\" with administrator privileges'\n", stderr);
    return 2;
  }
  auto command = shell_command(argv[2]);
  if (!command) {
    std::fputs("osascript stand-in: not a do shell script … with administrator privileges\n", stderr);
    return 2;
  }
  if (const char* cancel = std::getenv("OV_OSASCRIPT_CANCEL"); cancel != nullptr && std::string_view(cancel) == "1") {
    std::fputs("0:1: execution error: User canceled. (-128)\n", stderr);
    return 1;
  }
  ::execl("/bin/sh", "sh", "-c", command->c_str(), static_cast<char*>(nullptr));
  std::perror("osascript stand-in: /bin/sh");
  return 1;
}
