/*
 * Trims the joined final and partial text, so a row of only white space counts as blank.
 */
#include "pipeline/captions/soniox_rows.hpp"

namespace pipeline::captions {

std::string RowText::display() const {
  const std::string joined = final_text + partial;
  return std::string(text::utf8::trim_if(joined, text::utf8::is_white_space));
}

bool RowText::blank() const { return display().empty(); }

}  // namespace pipeline::captions
