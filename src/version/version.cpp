#include "version/version.h"

#include <algorithm>

#include "base/text.h"
#include "version/raw_version.h"

namespace version {
namespace {

const Values& buildValues() {
  static const Values values = parse(rawVersion());
  return values;
}

}  // namespace

Values parse(std::string_view rawText, std::string buildMetadata) {
  const std::string_view trimmed = base::trimSpace(rawText);
  Values values;
  const std::size_t dash = trimmed.find('-');
  values.base = std::string(trimmed.substr(0, dash));
  if (dash != std::string_view::npos) values.preRelease = std::string(trimmed.substr(dash + 1));
  values.buildMetadata = std::move(buildMetadata);
  return values;
}

std::string humanVersion(const Values& values) {
  std::string out = values.base;
  if (!values.preRelease.empty()) out += "-" + values.preRelease;
  if (!values.buildMetadata.empty()) out += "+" + values.buildMetadata;
  out.erase(std::remove(out.begin(), out.end(), '\''), out.end());
  return out;
}

const std::string& rawVersion() {
  static const std::string raw = kRawVersionText;
  return raw;
}

const std::string& baseVersion() { return buildValues().base; }
const std::string& preReleaseLabel() { return buildValues().preRelease; }
const std::string& buildMetadata() { return buildValues().buildMetadata; }
std::string GetHumanVersion() { return humanVersion(buildValues()); }

}  // namespace version
