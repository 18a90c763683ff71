#pragma once
// A string in its quoted, escaped debug form, as error and log texts quote a value: "a\"b\n".

#include <string>
#include <string_view>

namespace text {

std::string debug_quoted(std::string_view text);

}  // namespace text
