#pragma once
// One item of the running bridge's queue of speech to inject into the meeting: typed text, or a quick
// phrase with the label its caption row shows.

#include <string>
#include <variant>

namespace pipeline::orchestrator {

struct InjectedText {
  std::string text;
};

struct InjectedPhrase {
  std::string label;
  std::string text;
};

using Injected = std::variant<InjectedText, InjectedPhrase>;

}  // namespace pipeline::orchestrator
