// A program that relaunches itself the way the application does, for the relaunch tests.
//
//   relaunch_probe <state folder> <port>
//
// First run (no "ran" file in the folder): listens on 127.0.0.1:<port> with a descriptor that is
// not close-on-exec (as a library may leave one), writes "ran", says "ready" on standard output,
// waits for a line on standard input, then requests a relaunch and finishes. Later runs write
// "relaunched" and answer one connection on the same port with "relaunched\n".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "relaunch/relaunch.hpp"

namespace {

int listen_on(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) return -1;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // As the application does: the record is made while the program starts.
  const relaunch::Relaunch relaunch = relaunch::Relaunch::create();
  const std::filesystem::path state = argv[1];
  const int port = std::stoi(argv[2]);
  if (!std::filesystem::exists(state / "ran")) {
    std::ofstream(state / "ran") << "ran";
    if (listen_on(port) < 0) return 3;
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    relaunch.request(state / "logs");
    relaunch.finish(0);
  }
  std::ofstream(state / "relaunched") << "relaunched";
  const int s = listen_on(port);
  if (s < 0) return 4;
  const int c = ::accept(s, nullptr, nullptr);
  const std::string reply = "relaunched\n";
  if (c >= 0) (void)::write(c, reply.data(), reply.size());
  return 0;
}
