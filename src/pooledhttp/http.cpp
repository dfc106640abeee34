#include "pooledhttp/http.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace pooledhttp {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// "content-type" -> "Content-Type"; a name with characters outside the token set is kept as
// given, since it would not be valid on the wire anyway.
std::string canonicalName(std::string name) {
  if (!isToken(name)) return name;
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

}  // namespace

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

base::Error urlError(std::string_view method, std::string_view shownURL, base::Error cause) {
  // "POST" -> "Post", the operation word of a URL failure.
  const std::string op =
      method.empty() ? "Get" : std::string(method.substr(0, 1)) + base::toLower(method.substr(1));
  return base::Error::wrap(op + " " + base::quote(shownURL) + ": %w", std::move(cause),
                           base::ErrorKind::kUrl);
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  // Requests and responses carry a handful of fields: room for them at once instead of growing
  // (and moving every field) four times.
  if (entries_.capacity() == 0) entries_.reserve(12);
  entries_.emplace_back(canonicalName(std::move(name)), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return base::equalFold(e.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::equalFold(k, name)) return v;
  }
  return std::nullopt;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return base::equalFold(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::equalFold(k, name)) out.push_back(v);
  }
  return out;
}

base::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Result<std::string> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    base::Result<std::size_t> n = body.Read(buf, want);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace pooledhttp
