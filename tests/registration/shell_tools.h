// Shell and Python helpers of the tests that read what `config` prints or writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace testtools {

// Runs `command` through /bin/sh with `input` on standard input; standard output and status.
inline std::pair<std::string, int> shell(const std::string& command,
                                         const std::string& input = "") {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/shell-input-" + std::to_string(::getpid());
  std::ofstream(in, std::ios::binary) << input;
  FILE* p = ::popen((command + " < '" + in + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  std::filesystem::remove(in);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The words of a command line as /bin/sh splits them.
inline std::vector<std::string> shellWords(const std::string& line) {
  const auto [out, status] = shell("xargs -0 sh -c 'eval \"set -- $0\"; printf \"%s\\0\" \"$@\"'",
                                   line + std::string(1, '\0'));
  EXPECT_EQ(status, 0);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t z = out.find('\0'); z != std::string::npos; z = out.find('\0', start)) {
    words.push_back(out.substr(start, z - start));
    start = z + 1;
  }
  return words;
}

inline bool havePythonToml() {
  return shell("python3 -c 'import tomllib' 2>/dev/null").second == 0;
}

// A TOML document read by Python's tomllib, a reader of its own, as JSON in document order.
inline nlohmann::ordered_json tomlToJSON(const std::string& text) {
  const auto [out, status] = shell(
      "python3 -c 'import sys, tomllib, json; print(json.dumps(tomllib.load(sys.stdin.buffer)))'",
      text);
  EXPECT_EQ(status, 0) << text;
  return status == 0 ? nlohmann::ordered_json::parse(out) : nlohmann::ordered_json();
}

inline bool havePythonYaml() { return shell("python3 -c 'import yaml' 2>/dev/null").second == 0; }

// A YAML document read by PyYAML, as JSON in document order.
inline nlohmann::ordered_json yamlToJSON(const std::string& text) {
  const auto [out, status] = shell(
      "python3 -c 'import sys, yaml, json; print(json.dumps(yaml.safe_load(sys.stdin)))'", text);
  EXPECT_EQ(status, 0) << text;
  return status == 0 ? nlohmann::ordered_json::parse(out) : nlohmann::ordered_json();
}

}  // namespace testtools
