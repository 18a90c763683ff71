#pragma once
// Exports into the user's Downloads folder and the product links the page may open.
//
// An export never overwrites and never writes through a link: the content goes into a temporary
// file beside its destination, which is then published under the first free name with a rename
// that refuses to replace (the next number is tried when another export took the name meanwhile).
// A failed write or copy leaves no file behind. A name counts as taken as soon as any entry has
// it, a dangling link included.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/driver.hpp"

namespace commands {

// The page's links come from the same configuration, ui/src/app/product-links.json.
struct LinkAllowList {
  std::string site_root;     // "https://host", no path, no trailing "/"
  std::string support_mail;  // "mailto:…"
  std::string privacy_mail;  // "mailto:…"
  // The program's, compiled in from the shared file.
  static const LinkAllowList& configured();
};

// Trims Unicode White_Space at both ends; none when the link is refused.
std::optional<std::string> allowed_link(const LinkAllowList& allow, std::string_view url);

// The suggested name made safe: letters and digits of any script and " ()-._" kept, every other
// character "_"; spaces trimmed, then leading dots removed; "bridge-audio.wav" when nothing is left.
std::string clean_download_name(std::string_view suggested);
// The n-th alternative (n >= 1): "stem (n).ext", or "stem (n)" when the extension is empty.
std::string numbered_download_name(std::string_view clean, unsigned n);

// Where exports go and which clips may be exported.
struct ExportFolders {
  std::optional<std::filesystem::path> home;  // none: the home folder cannot be determined
  std::filesystem::path audio_cache;
  // $HOME (else the password database) and the audio cache folder.
  static ExportFolders for_program();
};

// "<home>/Downloads" created with its parents, for the exports. Throws OvError::Other
// "couldn't resolve Downloads folder: unknown path" / "couldn't create Downloads folder: {}".
std::filesystem::path downloads_folder(const ExportFolders& folders);

// Both return the saved path. Blocking file work.
std::filesystem::path export_text(const ExportFolders& folders, std::string_view content, std::string_view suggested);
std::filesystem::path export_audio(const ExportFolders& folders, const std::string& src, std::string_view suggested);

// Refuses what the allow-list does not name ("link is not allowed"), then hands the trimmed link
// to the open tool (open_path's texts).
void open_external_link(const DriverEnvironment& env, const LinkAllowList& allow, std::string_view url);

// export_text, export_audio, open_external_link. The opener needs a DriverEnvironment in the
// managed state.
void register_exports(Table& table);

}  // namespace commands
