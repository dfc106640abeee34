// The child side of the multi-process cache test, run by this test binary's own main.
#pragma once

namespace config_test {

inline constexpr const char* kContentionChildFlag = "--cache-contention-child";

// argv: program, flag, home, provider URL, child index, rounds. Returns the exit status.
int runContentionChild(int argc, char** argv);

}  // namespace config_test
