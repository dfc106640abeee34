// Tool definitions, call requests and results: the forms that tools and the server share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace mcp {

using Json = nlohmann::json;
// Keeps members in the order they were added, so definitions read as they were written.
using OrderedJson = nlohmann::ordered_json;

struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

struct Tool {
  std::string name;
  std::string description;
  // One member per parameter, in the order the options added them.
  OrderedJson properties = OrderedJson::object();
  std::vector<std::string> required;
  ToolAnnotations annotations;

  // {"name","description"?,"inputSchema":{"type","properties","required"?},"annotations"}
  OrderedJson toJson() const;
};

using ToolOption = std::function<void(Tool&)>;
using PropertyOption = std::function<void(OrderedJson&)>;

// A new tool starts with the full set of default hints (title empty, read-only false,
// destructive true, idempotent false, open-world true); options are applied in order.
Tool newTool(std::string name, const std::vector<ToolOption>& options);

ToolOption withDescription(std::string description);
ToolOption withTitleAnnotation(std::string title);
// Replaces the whole annotation set: hints it leaves unset are not sent.
ToolOption withToolAnnotation(ToolAnnotations annotations);
ToolOption withOpenWorldHintAnnotation(bool value);
ToolOption withString(std::string name, const std::vector<PropertyOption>& options);
ToolOption withNumber(std::string name, const std::vector<PropertyOption>& options);
ToolOption withBoolean(std::string name, const std::vector<PropertyOption>& options);

PropertyOption description(std::string text);
PropertyOption enumValues(std::vector<std::string> values);
PropertyOption minimum(double value);
PropertyOption maximum(double value);
PropertyOption defaultNumber(double value);

// The check cannot see that the JSON value moves without throwing.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct CallToolRequest {
  std::string name;
  // The "arguments" member as sent; anything but an object reads as no arguments.
  Json arguments;
};

struct TextContent {
  std::string text;
};

struct CallToolResult {
  std::vector<TextContent> content;
  bool isError = false;
};

// One text content item holding exactly `text`.
CallToolResult newToolResultText(std::string text);

using ToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;

struct ServerTool {
  Tool tool;
  ToolHandler handler;

  // Runs the handler with a context of its own, derived from `ctx` and cancelled once the call
  // is over. Handlers return failures as values; an exception that escapes one still becomes a
  // failure (its text), so that it cannot end serving.
  base::Result<CallToolResult> call(const base::Context& ctx, const CallToolRequest& request) const;
};

}  // namespace mcp
