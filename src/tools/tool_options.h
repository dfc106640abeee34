// What the four tools share: argument readers, getters of shared parameters, the options that
// define those parameters, the result builder and the handlers' failure rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "mcp/tool.h"
#include "models/records.h"

namespace tools {

// ---- Readers. They read the call's "arguments" object; when it is missing or not an object,
// every parameter is absent. A member present with the value null is present and of no
// reader's kind, so it fails.
//
// Type failures read "parameter %s is not of type %T, is %T" with one fixed word per JSON kind:
// "string", "bool", "number", "array", "object" and "null".

// The kind's empty value ("", false or 0) when absent; the value when of the kind; otherwise
// the type failure. Instantiated for std::string, bool and double.
template <typename T>
base::Result<T> optionalParam(const mcp::CallToolRequest& request, std::string_view name);

// A number with its fraction dropped toward zero, clamped to the signed 32-bit range; 0 when
// absent.
base::Result<std::int64_t> optionalIntParam(const mcp::CallToolRequest& request,
                                            std::string_view name);
// As optionalIntParam, but a result of 0 (absent, 0, or a fraction such as 0.5) gives `def`.
base::Result<std::int64_t> optionalIntParamWithDefault(const mcp::CallToolRequest& request,
                                                       std::string_view name, std::int64_t def);
// Not given, given true or given false; a failure reads "failed to get %s argument: %w".
base::Result<std::optional<bool>> optionalBoolParam(const mcp::CallToolRequest& request,
                                                    std::string_view name);
// A comma-separated text split into trimmed, non-empty pieces; a JSON array is refused.
// A failure reads "failed to get %s argument: %w".
base::Result<std::vector<std::string>> getArrayParam(const mcp::CallToolRequest& request,
                                                     std::string_view name);
// "page" (default 1) and "limit" (default 10); no bounds are applied.
base::Result<models::PaginationParams> getPaginationParams(const mcp::CallToolRequest& request);

// ---- Getters of the shared parameters.
base::Result<std::vector<std::string>> getDataSourceTypes(const mcp::CallToolRequest& request);
base::Result<std::vector<std::string>> getDetectorTypes(const mcp::CallToolRequest& request);
base::Result<std::vector<std::string>> getResourceVisibilities(const mcp::CallToolRequest& request);
base::Result<std::string> getGroupBy(const mcp::CallToolRequest& request);
base::Result<std::string> getOrderBy(const mcp::CallToolRequest& request);
base::Result<std::string> getOrderDirection(const mcp::CallToolRequest& request);

// The whole annotation set of our tools: a title and the read-only hint, nothing else, so none
// of the builder's default hints survives.
mcp::ToolOption withReadOnlyAnnotations(std::string title);

// ---- Options that define the shared parameters. Their enum and bounds only advise the
// assistant; nothing checks values against them.
mcp::ToolOption withDataSourceTypes();
mcp::ToolOption withDetectorTypes();
mcp::ToolOption withResourceVisibilities();
mcp::ToolOption withOrderDirection();
mcp::ToolOption withPagination();  // page, then limit

// The successful result: one text content item holding exactly `text`.
mcp::CallToolResult newToolResultWithoutDisclaimer(std::string text);

// The handlers' failure rule: one error entry with the step's fixed message and the field
// "error"; the failure itself goes back unchanged.
base::Error logFailure(base::Logger& logger, std::string_view message, base::Error failure);

// Reads a call's arguments into a query, in the order of the calls to `read`. The first failure
// is logged under its step's message and kept; the reads after it are skipped, as a handler
// stops at its first failing step.
class ArgumentReader {
 public:
  ArgumentReader(base::Logger& logger, const mcp::CallToolRequest& request)
      : logger_(logger), request_(request) {}

  // `reader(request)` gives a base::Result whose value goes into `into`.
  template <typename T, typename Reader>
  void read(T& into, std::string_view failureMessage, Reader&& reader) {
    if (failure_) return;
    auto value = reader(request_);
    if (!value) {
      failure_ = logFailure(logger_, failureMessage, value.error());
      return;
    }
    into = std::move(*value);
  }

  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  base::Logger& logger_;
  const mcp::CallToolRequest& request_;
  std::optional<base::Error> failure_;
};

// The result of an aggregation: the client's raw answer compacted as result text. A failure of
// the client is logged with `failed`, one of the encoder with `marshalFailed`.
base::Result<mcp::CallToolResult> aggregateResult(
    base::Logger& logger, const base::Result<std::optional<std::string>>& raw,
    std::string_view failed, std::string_view marshalFailed);

// The result of a search: the list as result text. A failure of the client is logged with
// `failed`; writing a list cannot fail (invalid UTF-8 is written as U+FFFD).
template <typename List>
base::Result<mcp::CallToolResult> searchResult(base::Logger& logger, const base::Result<List>& list,
                                               std::string_view failed) {
  if (!list) return logFailure(logger, failed, list.error());
  return newToolResultWithoutDisclaimer(models::toJson(*list));
}

}  // namespace tools
