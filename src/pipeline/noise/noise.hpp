#pragma once
// Recognition turns coughs and sighs into short interjections, often wrapped in punctuation;
// translating and speaking them would put nonsense into the meeting.

#include <string_view>

namespace pipeline::noise {

// The text without the white space and punctuation at its two ends (a fixed set of 35
// characters; inner characters and any other white space stay). A view into the argument.
std::string_view trim_outer_punct(std::string_view text);

// Whether the trimmed text is exactly one of the recognised noise interjections.
bool is_noise(std::string_view text);

}  // namespace pipeline::noise
