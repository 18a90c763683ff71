#pragma once
// Everything the pages see is ordered JSON: records keep their declared key order on the wire.

#include <nlohmann/json.hpp>

namespace platform::webview {

using Json = nlohmann::ordered_json;

}  // namespace platform::webview
