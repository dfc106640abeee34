// End-to-end test: the official MCP TypeScript SDK client against ostrel-pellux-mcp-server,
// which talks to the local sandbox service (the caller starts it and sets the ZEL_* variables
// and a HOME of its own).
//
//   node sdk-test.mjs [path/to/ostrel-pellux-mcp-server]
//
// Exits 0 when every check passed, 1 otherwise.
import assert from "node:assert/strict";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { connect, jsonOfResult, serverPath } from "./session.mjs";

const server = serverPath(process.argv.slice(2));
const toolNames = [
  "list_ostrel_pellux_secret_types",
  "query_ostrel_pellux_data_sources",
  "query_ostrel_pellux_events",
  "query_ostrel_pellux_resources",
];

let passed = 0;
let failed = 0;
let session;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    // The message and where in this file it failed; the SDK's own frames are noise here.
    const where = String(e.stack ?? "").split("\n").find((l) => l.includes("sdk-test.mjs"));
    const detail = [String(e.message ?? e), where?.trim()].filter(Boolean).join("\n");
    console.log(`not ok - ${name}\n  ${detail.split("\n").join("\n  ")}`);
  }
}

async function call(name, args = {}) {
  return jsonOfResult(await session.client.callTool({ name, arguments: args }));
}

// The JSON-RPC error of a call that must fail.
async function callError(name, args = {}) {
  try {
    await session.client.callTool({ name, arguments: args });
  } catch (e) {
    assert.ok(e instanceof McpError, `expected an McpError, got ${e}`);
    return e;
  }
  assert.fail(`tools/call ${name} succeeded`);
}

try {
  session = await connect(server);
} catch (e) {
  console.log(`not ok - connect to ${server}: ${e.message}`);
  for (const line of e.serverStderr ?? []) console.log(`  server| ${line}`);
  console.log("0 passed, 1 failed");
  process.exit(1);
}

await check("initialize: server identity and capabilities", () => {
  assert.deepEqual(session.client.getServerVersion(), {
    name: "ostrel-pellux-mcp-server",
    version: "1.0.0",
  });
  const caps = session.client.getServerCapabilities();
  assert.equal(caps.tools?.listChanged, true);
  assert.equal(caps.resources?.subscribe, true);
  assert.equal(caps.resources?.listChanged, true);
  assert.equal(caps.prompts, undefined);
});

await check("tools/list: the four tools, sorted by name, each with a schema", async () => {
  const { tools, nextCursor } = await session.client.listTools();
  assert.deepEqual(tools.map((t) => t.name), toolNames);
  assert.equal(nextCursor, undefined);
  for (const t of tools) {
    assert.ok(t.description.length > 0, `${t.name} has no description`);
    assert.equal(t.inputSchema.type, "object", `${t.name} schema`);
  }
});

await check("list_ostrel_pellux_secret_types: the project's secret types", async () => {
  const types = await call("list_ostrel_pellux_secret_types");
  assert.ok(Array.isArray(types), "an array");
  assert.ok(types.every((t) => typeof t === "string"), "of strings");
  assert.ok(types.includes("password") && types.includes("api_key"), JSON.stringify(types));
});

await check("query_ostrel_pellux_data_sources: managed sources left out", async () => {
  const sources = await call("query_ostrel_pellux_data_sources");
  assert.ok(Array.isArray(sources) && sources.length > 0);
  const names = sources.map((s) => s.name);
  assert.ok(names.includes("acme-github"), names.join(","));
  assert.ok(!names.includes("platform-archive"), "managed data source listed");
  assert.deepEqual(Object.keys(sources[0]).sort(), [
    "completed_setup", "connection_url", "created", "detector_type", "is_monitored",
    "last_updated", "name", "type",
  ]);
  const slack = await call("query_ostrel_pellux_data_sources", { data_source_types: "slack" });
  assert.deepEqual(slack.map((s) => s.type), ["slack"]);
});

await check("query_ostrel_pellux_resources: filtered by visibility, ordered", async () => {
  const resources = await call("query_ostrel_pellux_resources", {
    visibilities: "cloud_public",
    order_by: "critical_count",
    order_direction: "DESC",
    limit: 10,
  });
  assert.ok(Array.isArray(resources) && resources.length > 1);
  for (const r of resources) {
    assert.equal(r.visibility, "cloud_public", r.name);
    assert.ok(Number.isInteger(r.critical_count), `${r.name} critical_count`);
  }
  const counts = resources.map((r) => r.critical_count);
  assert.deepEqual(counts, [...counts].sort((a, b) => b - a));
});

await check("query_ostrel_pellux_events: a filtered page of events", async () => {
  const events = await call("query_ostrel_pellux_events", { severities: "critical", limit: 5 });
  assert.ok(Array.isArray(events));
  assert.equal(events.length, 5);
  for (const e of events) {
    assert.equal(e.severity, "critical");
    assert.notEqual(e.state, "DELETED");
    assert.equal(typeof e.alert_id, "string");
    assert.equal(typeof e.is_managed_secret, "boolean");
  }
});

await check("query_ostrel_pellux_events: aggregated by severity", async () => {
  const groups = await call("query_ostrel_pellux_events", { group_by: "severity" });
  assert.ok(Array.isArray(groups.alerts), JSON.stringify(groups));
  const severities = groups.alerts.map((g) => g.severity).sort();
  assert.deepEqual(severities, ["critical", "high", "info", "low", "medium"]);
  assert.ok(groups.alerts.every((g) => Number.isInteger(g.count) && g.count > 0));
});

await check("a refused request reaches the client as -32603 with every prefix", async () => {
  const e = await callError("query_ostrel_pellux_events", { group_by: "no_such_field" });
  assert.equal(e.code, -32603);
  assert.match(
    e.message,
    /failed to aggregate events: HTTP POST request to http:\/\/.*\/api\/alerts\/search failed with status code 400/,
  );
});

await check("an unknown tool is -32602", async () => {
  const e = await callError("no_such_tool");
  assert.equal(e.code, -32602);
  assert.match(e.message, /tool 'no_such_tool' not found: tool not found/);
});

await check("the server keeps serving after failures", async () => {
  const types = await call("list_ostrel_pellux_secret_types");
  assert.ok(types.length > 0);
});

await session.client.close();
if (failed > 0) {
  console.log("server standard error (last lines):");
  for (const line of session.stderrLines.slice(-30)) console.log(`  server| ${line}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
