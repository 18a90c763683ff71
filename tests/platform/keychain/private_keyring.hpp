#pragma once
// A Secret Service of the tests' own: a D-Bus session bus without service activation and an
// unlocked GNOME Keyring on it, both in a private folder, stopped (by process id) at the end.
// The process's session bus address points at it, so it must exist before the first libsecret call.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace keychain_test {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }

  ~PrivateKeyring() { stop(); }

  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

 private:
  // Pipes are close-on-exec so that no child holds the other end open: the keyring reads its
  // password until end of file.
  void start() {
    const auto root = temp_.path();
    for (const char* d : {"home", "data", "run"}) std::filesystem::create_directories(root / d);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    const auto config = root / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << root.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, -1, out[1]);
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    keyring_ = spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, in[0], -1);
    ::close(in[0]);
    // The login keyring is created with, and unlocked by, this password.
    (void)!::write(in[1], "test", 4);
    ::close(in[1]);
    wait_for_service(address);
  }

  void stop() {
    for (pid_t* pid : {&keyring_, &bus_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }

  static pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(argv[0] + " could not start (scripts/setup installs it)");
    return pid;
  }

  // The bus activates nothing, so the keyring is ready once it owns the service's name.
  static void wait_for_service(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) throw std::runtime_error(std::string("private bus: ") + error->message);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool owned = false;
    while (!owned && std::chrono::steady_clock::now() < until) {
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    if (!owned) throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
  }

  test_support::TempDir temp_{"ov-keyring"};
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

// The process's one keyring: the session bus connection is made once per process, so every test of
// a process shares the first keyring. Stopped at exit.
inline PrivateKeyring& shared_keyring() {
  static PrivateKeyring keyring;
  return keyring;
}

}  // namespace keychain_test
