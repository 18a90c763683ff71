#pragma once
// A parser that builds gigabytes from a small hostile input is a fault the fuzzer must report, not
// a slow run that passes: unless the command line says otherwise, a single allocation over 128 MB
// or a resident size over 512 MB fails the input. Include in exactly one source of a target.

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char malloc_limit[] = "-malloc_limit_mb=128";
  static char rss_limit[] = "-rss_limit_mb=512";
  bool has_malloc = false;
  bool has_rss = false;
  for (int i = 0; i < *argc; ++i) {
    has_malloc = has_malloc || std::strncmp((*argv)[i], "-malloc_limit_mb=", 17) == 0;
    has_rss = has_rss || std::strncmp((*argv)[i], "-rss_limit_mb=", 14) == 0;
    args.push_back((*argv)[i]);
  }
  if (!has_malloc) args.push_back(malloc_limit);
  if (!has_rss) args.push_back(rss_limit);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
