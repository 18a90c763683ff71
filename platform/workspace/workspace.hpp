#pragma once
// A stand-in for the desktop workspace: opening a URL with whatever handles it. Nothing on this
// machine handles the system's own settings URLs, so by default a URL is refused; tests install an
// opener that records what was asked and answers as they choose.

#include <functional>
#include <string>

namespace platform::workspace {

using UrlOpener = std::function<bool(const std::string& url)>;

// True when the URL was accepted for opening. Any thread.
bool open_url(const std::string& url);

// Replaces the opener (an empty one restores the default refusal).
void set_url_opener(UrlOpener opener);

}  // namespace platform::workspace
