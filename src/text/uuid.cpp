/*
 * Draws random UUIDs through libuuid and formats them as text; the simple form strips the hyphens
 * afterwards.
 */
#include "text/uuid.hpp"

#include <uuid/uuid.h>

#include <algorithm>

namespace text {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 32 hex digits, 4 hyphens and the closing NUL make 37.
  char out[37];
  uuid_unparse_lower(id, out);
  return out;
}

std::string new_uuid_simple() {
  std::string s = new_uuid();
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

}  // namespace text
