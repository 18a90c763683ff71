#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <strings.h>

namespace test_support {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Header name → value, names compared without case; a repeated header keeps its last value.
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

}  // namespace test_support
