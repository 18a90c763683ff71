#pragma once
// The realtime transcription-and-translation service as a script for FakeWsServer: its responses
// (token lists, errors, "finished") written independently of the program's codec, and the step
// that answers the client's end of audio (the empty text frame).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_ws_server.hpp"

namespace test_support::soniox {

struct Token {
  std::string text;
  bool is_final = true;
  bool translation = false;
};

// One response with these tokens (timing fields as the service adds them), "finished" when asked.
inline std::string tokens(const std::vector<Token>& list, bool finished = false) {
  nlohmann::json out = nlohmann::json::object();
  out["tokens"] = nlohmann::json::array();
  for (const auto& t : list) {
    nlohmann::json token{{"text", t.text}, {"is_final", t.is_final}, {"start_ms", 0}, {"confidence", 0.9}};
    if (t.translation) token["translation_status"] = "translation";
    out["tokens"].push_back(std::move(token));
  }
  if (finished) out["finished"] = true;
  return out.dump();
}

inline std::string finished() { return R"({"tokens":[],"finished":true})"; }

inline std::string error(std::int64_t code, std::optional<std::string> message = std::nullopt) {
  nlohmann::json out{{"error_code", code}};
  if (message) out["error_message"] = *message;
  return out.dump();
}

// From here on, the client's empty text frame (its end of audio) runs `steps`; audio is read.
inline ws::Step on_end_of_audio(std::vector<ws::Step> steps) {
  return ws::on_each_frame([steps = std::move(steps)](const WsFrame& f) {
    if (!f.binary && f.data.empty()) return steps;
    return std::vector<ws::Step>{};
  });
}

}  // namespace test_support::soniox
