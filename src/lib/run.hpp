#pragma once

namespace lib {

// The whole life of the application process.
int run(int argc, char** argv);

}  // namespace lib
