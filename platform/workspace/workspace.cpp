/*
 * Passes URLs to one replaceable opener shared by all threads.
 */
#include "platform/workspace/workspace.hpp"

#include <mutex>
#include <utility>

namespace platform::workspace {

namespace {
std::mutex g_mutex;
UrlOpener g_opener;
}  // namespace

bool open_url(const std::string& url) {
  UrlOpener opener;
  {
    // The opener is copied out and run unlocked, so it may itself call set_url_opener without
    // deadlocking.
    std::lock_guard lock(g_mutex);
    opener = g_opener;
  }
  return opener ? opener(url) : false;
}

void set_url_opener(UrlOpener opener) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(opener);
}

}  // namespace platform::workspace
