// The program's name, and its version values fixed when the process starts.
#pragma once

#include <string>
#include <string_view>

namespace version {

// The program's name: its binary, its MCP server name, the start of its user agent.
inline constexpr char kProgramName[] = "ostrel-pellux-mcp-server";

struct Values {
  std::string base;           // trimmed raw text, before the first "-"
  std::string preRelease;     // after the first "-", empty when there is none
  std::string buildMetadata;  // set by the build; never set in this build
};

// Splits a raw version text; `buildMetadata` is carried through as given.
Values parse(std::string_view rawText, std::string buildMetadata = "");

// base, then "-label" and "+metadata" when present, with every apostrophe removed.
std::string humanVersion(const Values& values);

// The values of this build.
const std::string& rawVersion();
const std::string& baseVersion();
const std::string& preReleaseLabel();
const std::string& buildMetadata();
std::string GetHumanVersion();

}  // namespace version
