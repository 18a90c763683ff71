#pragma once
// A small two-window application on the headless backend, built inside a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/webview/app.hpp"
#include "platform/webview/headless/headless.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

namespace wv = platform::webview;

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
  TempDir temp{"ov-app"};  // declared first, so removed after the application
  std::filesystem::path dir = temp.path();
  wv::headless::HeadlessBackend* backend = nullptr;
  std::optional<wv::App> app;

  wv::Paths paths() const { return {dir / "data", dir / "cache", dir / "logs", dir / "tmp", dir / "res", dir / "run"}; }

  // Builds the application; `configure` adds handlers and plugins to the builder.
  wv::AppHandle build(const std::function<void(wv::Builder&)>& configure = {}, wv::AppConfig config = two_windows(),
                      wv::GrantSet grants = {}) {
    auto owned = std::make_unique<wv::headless::HeadlessBackend>();
    backend = owned.get();
    wv::Builder builder;
    builder.paths(paths());
    if (configure) configure(builder);
    app.emplace(builder.build(std::move(config), std::move(grants), std::move(owned)));
    return app->handle();
  }
};

}  // namespace test_support
