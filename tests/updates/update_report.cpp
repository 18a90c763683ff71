// The program of the 1.0.18 package in the end-to-end update test: reports how it was started.
//
// Writes to <report file> (its last argument): the VERSION of the tree around it, its arguments,
// its open descriptors and where its stdin and stdout lead; writes one line to stderr.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  std::ifstream version_file(exe.parent_path().parent_path() / "VERSION");
  std::string version;
  std::getline(version_file, version);
  version_file.close();
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) {
        fds.insert(std::atoi(e->d_name));
      }
    }
    ::closedir(d);
  }
  std::ofstream report(argv[argc - 1]);
  report << "version=" << version << "\nargs=";
  for (int i = 1; i < argc; ++i) report << (i > 1 ? " " : "") << (i == 2 ? "<key>" : argv[i]);
  report << "\nfds=";
  for (int fd : fds) report << fd << ",";
  report << "\nstdin=" << fs::read_symlink("/proc/self/fd/0").string()
         << "\nstdout=" << fs::read_symlink("/proc/self/fd/1").string() << "\n";
  std::cerr << "report stderr" << std::endl;
  return 0;
}
