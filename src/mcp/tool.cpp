/*
 * Builds tool definitions, writes them as the JSON a tool listing shows, and runs a tool's
 * handler. A definition starts from the defaults in newTool, and each option is a stored function
 * that then changes it in the order given, so a later option overrides an earlier one. Property
 * options work one level down, on the JSON schema of a single parameter, before it is filed under
 * the tool.
 */
#include "mcp/tool.h"

#include <cstdint>
#include <exception>

namespace mcp {

OrderedJson Tool::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  // An empty description or required list is left out, while "properties" and "annotations" are
  // written even when empty.
  if (!description.empty()) out["description"] = description;
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = properties;
  if (!required.empty()) schema["required"] = required;
  out["inputSchema"] = std::move(schema);
  OrderedJson ann = OrderedJson::object();
  if (annotations.title) ann["title"] = *annotations.title;
  // Tests whether the hint is set, not its value: a hint of false is written, an unset one is not.
  if (annotations.readOnlyHint) ann["readOnlyHint"] = *annotations.readOnlyHint;
  if (annotations.destructiveHint) ann["destructiveHint"] = *annotations.destructiveHint;
  if (annotations.idempotentHint) ann["idempotentHint"] = *annotations.idempotentHint;
  if (annotations.openWorldHint) ann["openWorldHint"] = *annotations.openWorldHint;
  out["annotations"] = std::move(ann);
  return out;
}

Tool newTool(std::string name, const std::vector<ToolOption>& options) {
  Tool tool;
  tool.name = std::move(name);
  // Set before the options run, so they can override it. The title is set though empty, so it is
  // listed as "" unless an option changes it.
  tool.annotations = ToolAnnotations{"", false, true, false, true};
  for (const ToolOption& option : options) option(tool);
  return tool;
}

ToolOption withDescription(std::string text) {
  return [text = std::move(text)](Tool& t) { t.description = text; };
}

ToolOption withTitleAnnotation(std::string title) {
  return [title = std::move(title)](Tool& t) { t.annotations.title = title; };
}

ToolOption withToolAnnotation(ToolAnnotations annotations) {
  // Replaces the whole set, title included: a title or hint option must come after this one to
  // keep its effect.
  return [annotations = std::move(annotations)](Tool& t) { t.annotations = annotations; };
}

ToolOption withOpenWorldHintAnnotation(bool value) {
  return [value](Tool& t) { t.annotations.openWorldHint = value; };
}

namespace {
// Whole numbers are written without a fraction ("1", not "1.0").
OrderedJson numberJson(double value) {
  // 10.0 becomes 10 and compares equal, so the integer is written; 2.5 becomes 2, differs, and
  // stays a double.
  const auto whole = static_cast<std::int64_t>(value);
  if (static_cast<double>(whole) == value) return whole;
  return value;
}

ToolOption withProperty(std::string type, std::string name,
                        const std::vector<PropertyOption>& options) {
  return [type = std::move(type), name = std::move(name), options](Tool& t) {
    OrderedJson prop = OrderedJson::object();
    prop["type"] = type;
    for (const PropertyOption& option : options) option(prop);
    // "required" on a property is only a marker left by an option: the schema lists required names
    // on the enclosing object, so the name moves there.
    if (prop.contains("required")) {
      prop.erase("required");
      t.required.push_back(name);
    }
    t.properties[name] = std::move(prop);
  };
}
}  // namespace

ToolOption withString(std::string name, const std::vector<PropertyOption>& options) {
  return withProperty("string", std::move(name), options);
}
ToolOption withNumber(std::string name, const std::vector<PropertyOption>& options) {
  return withProperty("number", std::move(name), options);
}
ToolOption withBoolean(std::string name, const std::vector<PropertyOption>& options) {
  return withProperty("boolean", std::move(name), options);
}

PropertyOption description(std::string text) {
  return [text = std::move(text)](OrderedJson& p) { p["description"] = text; };
}
PropertyOption enumValues(std::vector<std::string> values) {
  return [values = std::move(values)](OrderedJson& p) { p["enum"] = values; };
}
PropertyOption minimum(double value) {
  return [value](OrderedJson& p) { p["minimum"] = numberJson(value); };
}
PropertyOption maximum(double value) {
  return [value](OrderedJson& p) { p["maximum"] = numberJson(value); };
}
PropertyOption defaultNumber(double value) {
  return [value](OrderedJson& p) { p["default"] = numberJson(value); };
}
base::Result<CallToolResult> ServerTool::call(const base::Context& ctx,
                                              const CallToolRequest& request) const {
  // The handler gets its own derived context, cancelled on return or on a caught exception, so
  // work still tied to it is told to stop.
  const base::Context callCtx = ctx.withCancel();
  try {
    base::Result<CallToolResult> result = handler(callCtx, request);
    callCtx.cancel();
    return result;
  } catch (const std::exception& e) {
    callCtx.cancel();
    // A throwing handler thus looks to the caller like one that returned an error.
    return base::Error(e.what());
  }
}

CallToolResult newToolResultText(std::string text) {
  CallToolResult result;
  result.content.push_back(TextContent{std::move(text)});
  return result;
}

}  // namespace mcp
