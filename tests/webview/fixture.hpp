/*
 * Gives each webview test its own folder and a way to build an application whose backend it can
 * inspect. A test calls build() once its handlers are chosen, then works through the returned
 * handle and the backend pointer. The application owns the backend, so that pointer is valid only
 * while the application lives.
 */
#pragma once
// A small two-window application on the headless backend, built inside a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/webview/app.hpp"
#include "platform/webview/headless/headless.hpp"

namespace webview_test {

namespace wv = platform::webview;

inline std::filesystem::path make_temp_dir() {
  // mkdtemp overwrites the X characters in place, so it needs a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "ov-webview-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return made;
}

inline wv::AppConfig two_windows() {
  wv::AppConfig config;
  config.identity = {"Test", "0.1.0", "org.example.test", "", "test"};
  wv::WindowConfig main;
  main.label = "main";
  main.min_size = wv::Size{100, 100};
  wv::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.visible = false;
  config.windows = {main, overlay};
  return config;
}

struct AppFixture : ::testing::Test {
  std::filesystem::path dir = make_temp_dir();
  wv::headless::HeadlessBackend* backend = nullptr;
  std::optional<wv::App> app;

  ~AppFixture() override {
    // The application goes first, while its folders still exist.
    app.reset();
    std::filesystem::remove_all(dir);
  }

  wv::Paths paths() const { return {dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"}; }

  // Builds the application; `configure` adds handlers and plugins to the builder.
  wv::AppHandle build(const std::function<void(wv::Builder&)>& configure = {}, wv::AppConfig config = two_windows(),
                      wv::GrantSet grants = {}) {
    auto owned = std::make_unique<wv::headless::HeadlessBackend>();
    // Taken before the move below, which leaves owned empty.
    backend = owned.get();
    wv::Builder builder;
    builder.paths(paths());
    // Runs after the default paths are set and before the build, so additions are in place when
    // the application starts.
    if (configure) configure(builder);
    app.emplace(builder.build(std::move(config), std::move(grants), std::move(owned)));
    return app->handle();
  }
};

}  // namespace webview_test
