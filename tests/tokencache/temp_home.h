// A temporary home directory for one test, removed with everything in it, and a writer of test
// files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace tokencache_test {

class TempHome : public testsupport::TempDir {
 public:
  TempHome() : TempDir("pellux-home") {}
  std::string cacheFile() const { return path() + "/.config/zel/creds-cache.json"; }
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tokencache_test
