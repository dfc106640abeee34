/*
 * Holds what the query tools share: readers that turn a call's JSON arguments into typed values,
 * options that declare the common arguments, and helpers that turn a client's answer into a tool
 * result. The readers build on one lookup, which separates an absent argument from a present one;
 * absence gives a default, while a present value of the wrong type is an error, never converted.
 * Lists arrive as one comma-separated string and are split here. The readers keep no state, and
 * each depends on the same argument name being used in the matching option.
 */
#include "tools/tool_options.h"

#include "base/json_text.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "models/records.h"

namespace tools {
namespace {

// The member for `name`, or nullptr when absent (arguments missing or not an object count as
// no arguments at all).
const mcp::Json* findArgument(const mcp::CallToolRequest& request, std::string_view name) {
  // The pointer returned below points into the request and is valid only as long as the request is
  // unchanged. A member whose value is JSON null counts as present, so the typed readers report it
  // as a wrong type instead of using their default.
  if (!request.arguments.is_object()) return nullptr;
  const auto it = request.arguments.find(name);
  return it == request.arguments.end() ? nullptr : &*it;
}

// For a string sent as page, the text starts "parameter page is not of type number, is" and ends
// with the word for the kind found.
base::Error typeFailure(std::string_view name, std::string_view want, const mcp::Json& found) {
  return base::Error("parameter " + std::string(name) + " is not of type " + std::string(want) +
                     ", is " + std::string(models::jsonKindWord(found)));
}

base::Error argumentFailure(std::string_view name, base::Error cause) {
  return base::Error::wrap("failed to get " + std::string(name) + " argument: %w",
                           std::move(cause));
}

// White space as Unicode defines it, so a list typed with no-break or ideographic spaces trims
// the way it reads.
bool isWhiteSpace(char32_t c) {
  // The range from tab to carriage return also covers line feed, vertical tab and form feed. The
  // zero-width space U+200B lies just past the 0x2000 to 0x200A range and is kept.
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Takes one character per step, the front first and the back once the front is clean, until a pass
// removes nothing. Inner spaces stay: " a b " becomes "a b". The result is a view into the
// caller's text, so nothing is copied, and text of white space alone ends up empty.
std::string_view trimWhiteSpace(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    std::size_t size = 1;
    if (isWhiteSpace(base::decodeUtf8(s, 0, size))) {
      s.remove_prefix(size);
      changed = true;
      continue;
    }
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes to the lead byte. For "a" followed by U+3000 (E3 80 80),
    // start goes from 3 over 2 to 1, where E3 ends the walk.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u) {
      --start;
    }
    // The decoded character must end exactly at the end of the text. With "a" and the bytes C2 A0
    // 80, decoding from C2 gives a no-break space of two bytes, but 1 + 2 is not 4; removing two
    // bytes there would cut the character apart.
    if (isWhiteSpace(base::decodeUtf8(s, start, size)) && start + size == s.size()) {
      s.remove_suffix(size);
      changed = true;
    }
  }
  return s;
}

// The service's lists name a few dozen types at most; millions of pieces of one 64 MiB argument
// would take gigabytes as separate texts.
constexpr std::size_t kMaxListValues = 10000;

constexpr const char* kDataSourceTypesDescription =
    "Filter results by data source type, multiple types can be specified by separating them with "
    "a comma. \nCan be used to filter data sources, resources, and/or events. By default, all "
    "types are returned.\nValid values are: github_cloud, github_enterprise, gitlab_cloud, "
    "gitlab_onprem, bitbucket_cloud, \nbitbucket_server, azure_devops_cloud, gerrit_server, "
    "confluence_cloud, confluence_server, jira_cloud, \njira_server, slack";

constexpr const char* kDetectorTypesDescription =
    "Filter results by detector type, which indicates how data sources or resources are "
    "discovered and scanned. \nMultiple types can be specified by separating them with a comma. "
    "By default, all detector types are returned. \nValid values are: zel, agent, cli";

constexpr const char* kVisibilitiesDescription =
    "Filter resources by their visibility, multiple types can be specified by separating them "
    "with a comma.\nBy default, all resources are returned regardless of visibility. Valid values "
    "are: cloud_public, cloud_private, \nself_managed_public, self_managed_private, unknown";

constexpr const char* kOrderDirectionDescription =
    "Direction to sort results when using the order_by parameter. Can be ASC (ascending) or DESC "
    "(descending).\nNote: This parameter cannot be used when 'group_by' is set for aggregation.";

}  // namespace

// An absent argument gives an empty string, false or 0, so the caller cannot tell it from one sent
// with that value. Where the difference matters, look the argument up first, as optionalBoolParam
// does.
template <typename T>
base::Result<T> optionalParam(const mcp::CallToolRequest& request, std::string_view name) {
  const mcp::Json* v = findArgument(request, name);
  if (v == nullptr) return T{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (v->is_string()) return v->get<std::string>();
    return typeFailure(name, "string", *v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v->is_boolean()) return v->get<bool>();
    return typeFailure(name, "bool", *v);
  } else {
    // Stops the build for any other type, which would otherwise fall into the number branch.
    static_assert(std::is_same_v<T, double>);
    if (v->is_number()) return v->get<double>();
    return typeFailure(name, "number", *v);
  }
}

// The template's body is in this source file, so other files can link only against the three types
// instantiated here. A further type needs its own branch above and a line here.
template base::Result<std::string> optionalParam<std::string>(const mcp::CallToolRequest&,
                                                              std::string_view);
template base::Result<bool> optionalParam<bool>(const mcp::CallToolRequest&, std::string_view);
template base::Result<double> optionalParam<double>(const mcp::CallToolRequest&, std::string_view);

// Rounds toward zero and clamps to the 32-bit range: 2.9 gives 2, -2.9 gives -2, and 3000000000
// gives 2147483647.
base::Result<std::int64_t> optionalIntParam(const mcp::CallToolRequest& request,
                                            std::string_view name) {
  base::Result<double> number = optionalParam<double>(request, name);
  if (!number) return number.error();
  const double truncated = std::trunc(*number);
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // NaN must be caught first, because both comparisons below are false for it and converting it to
  // an integer is undefined. The clamps then do the same for infinities and huge values, so the
  // final cast is always in range.
  if (std::isnan(truncated)) return std::int64_t{0};
  if (truncated <= kMin) return std::int64_t{kMin};
  if (truncated >= kMax) return std::int64_t{kMax};
  return static_cast<std::int64_t>(truncated);
}

base::Result<std::int64_t> optionalIntParamWithDefault(const mcp::CallToolRequest& request,
                                                       std::string_view name, std::int64_t def) {
  base::Result<std::int64_t> value = optionalIntParam(request, name);
  if (!value) return value.error();
  // Zero stands for "not given", so a caller cannot ask for 0: with a default of 10, an absent
  // value, 0 and 0.5 (truncated to 0) all give 10. Negative values pass through.
  return *value == 0 ? def : *value;
}

base::Result<std::optional<bool>> optionalBoolParam(const mcp::CallToolRequest& request,
                                                    std::string_view name) {
  // Looked up before the typed read, which would turn an absent argument into false.
  if (findArgument(request, name) == nullptr) return std::optional<bool>();
  base::Result<bool> value = optionalParam<bool>(request, name);
  if (!value) return argumentFailure(name, value.error());
  return std::optional<bool>(*value);
}

// Splits at commas, trims each piece and drops empty ones, keeping order and duplicates: "a, ,b,a"
// gives a, b, a. An absent argument and an empty string both give an empty list.
base::Result<std::vector<std::string>> getArrayParam(const mcp::CallToolRequest& request,
                                                     std::string_view name) {
  const mcp::Json* value = findArgument(request, name);
  if (value == nullptr) return std::vector<std::string>();
  if (!value->is_string()) return argumentFailure(name, typeFailure(name, "string", *value));
  std::vector<std::string> pieces;
  // Read in place: the text may be tens of MiB.
  std::string_view rest = value->get_ref<const std::string&>();
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trimWhiteSpace(rest.substr(0, comma));
    // Tested before adding, so 10000 values are accepted and the next non-empty one fails the
    // whole argument instead of shortening the list. Empty pieces do not count.
    if (!piece.empty() && pieces.size() == kMaxListValues) {
      return argumentFailure(
          name, base::Error(fmt::format("more than {} comma-separated values", kMaxListValues)));
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    // Needed before the line below: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

// With no arguments this gives page 1 and limit 10; page 2.7 with limit 0 gives 2 and 10.
base::Result<models::PaginationParams> getPaginationParams(const mcp::CallToolRequest& request) {
  base::Result<std::int64_t> page = optionalIntParamWithDefault(request, "page", 1);
  if (!page) return base::Error::wrap("failed to get page argument: %w", page.error());
  base::Result<std::int64_t> limit = optionalIntParamWithDefault(request, "limit", 10);
  if (!limit) return base::Error::wrap("failed to get limit argument: %w", limit.error());
  return models::PaginationParams{*page, *limit};
}

// The names in this and the following readers must match those in the options further down; a
// mismatch reads as an absent argument, not as an error.
base::Result<std::vector<std::string>> getDataSourceTypes(const mcp::CallToolRequest& request) {
  return getArrayParam(request, "data_source_types");
}
base::Result<std::vector<std::string>> getDetectorTypes(const mcp::CallToolRequest& request) {
  return getArrayParam(request, "detector_types");
}
base::Result<std::vector<std::string>> getResourceVisibilities(
    const mcp::CallToolRequest& request) {
  return getArrayParam(request, "visibilities");
}
base::Result<std::string> getGroupBy(const mcp::CallToolRequest& request) {
  return optionalParam<std::string>(request, "group_by");
}
base::Result<std::string> getOrderBy(const mcp::CallToolRequest& request) {
  return optionalParam<std::string>(request, "order_by");
}
base::Result<std::string> getOrderDirection(const mcp::CallToolRequest& request) {
  return optionalParam<std::string>(request, "order_direction");
}

// Supplies a complete annotation set, so options that adjust a single hint have to come after it
// in a tool's list.
mcp::ToolOption withReadOnlyAnnotations(std::string title) {
  mcp::ToolAnnotations annotations;
  annotations.title = std::move(title);
  annotations.readOnlyHint = true;
  return mcp::withToolAnnotation(std::move(annotations));
}

mcp::ToolOption withDataSourceTypes() {
  return mcp::withString("data_source_types", {mcp::description(kDataSourceTypesDescription)});
}
mcp::ToolOption withDetectorTypes() {
  return mcp::withString("detector_types", {mcp::description(kDetectorTypesDescription)});
}
mcp::ToolOption withResourceVisibilities() {
  return mcp::withString("visibilities", {mcp::description(kVisibilitiesDescription)});
}
mcp::ToolOption withOrderDirection() {
  return mcp::withString("order_direction", {mcp::description(kOrderDirectionDescription),
                                             mcp::enumValues({"ASC", "DESC"})});
}
// Bundles two arguments into one option, so a tool cannot declare page without limit. The default
// of 10 is repeated in getPaginationParams, and the two must change together.
mcp::ToolOption withPagination() {
  mcp::ToolOption page = mcp::withNumber(
      "page", {mcp::description("Page number for pagination (min 1)"), mcp::minimum(1)});
  mcp::ToolOption limit =
      mcp::withNumber("limit", {mcp::description("Number of items per page (min 1, max 10)"),
                                mcp::minimum(1), mcp::maximum(10), mcp::defaultNumber(10)});
  // Both options are moved into the lambda because it runs after this function's locals are gone.
  return [page = std::move(page), limit = std::move(limit)](mcp::Tool& tool) {
    page(tool);
    limit(tool);
  };
}

mcp::CallToolResult newToolResultWithoutDisclaimer(std::string text) {
  return mcp::newToolResultText(std::move(text));
}

// Logs the failure and hands the same one back, so a caller can log and return in one statement.
base::Error logFailure(base::Logger& logger, std::string_view message, base::Error failure) {
  logger.error(message, {base::errorField(failure)});
  return failure;
}

// Two failures are kept apart: an error from the client is logged with the first message, and an
// answer that cannot be compacted as JSON with the second. Otherwise the compacted text becomes
// the result.
base::Result<mcp::CallToolResult> aggregateResult(
    base::Logger& logger, const base::Result<std::optional<std::string>>& raw,
    std::string_view failed, std::string_view marshalFailed) {
  if (!raw) return logFailure(logger, failed, raw.error());
  base::Result<std::string> text = base::compactRawJson(*raw);
  if (!text) return logFailure(logger, marshalFailed, text.error());
  return newToolResultWithoutDisclaimer(std::move(*text));
}

}  // namespace tools
