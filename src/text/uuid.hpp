#pragma once
// Random (version 4) UUIDs in lower case, the identifiers of rows, sessions and connection attempts.

#include <string>

namespace text {

// "0f8fad5b-d9cb-469f-a165-70867728950e"
std::string new_uuid();
// The same without hyphens: "0f8fad5bd9cb469fa16570867728950e"
std::string new_uuid_simple();

}  // namespace text
