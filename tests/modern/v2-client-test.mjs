// The v2 MCP TypeScript client (@modelcontextprotocol/client 2.x) against the built server, which
// talks to the local sandbox service (the caller starts it and sets the ZEL_* variables and a
// HOME of its own). In each negotiation mode the client connects, lists the four tools and calls
// each of them.
//
//   node v2-client-test.mjs <server binary> legacy|auto|2026-07-28 ...
//
// Prints one line per check and "N passed, N failed"; exits 0 when every check passed.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

const [server, ...modes] = process.argv.slice(2);
const toolNames = [
  "list_ostrel_pellux_secret_types",
  "query_ostrel_pellux_data_sources",
  "query_ostrel_pellux_events",
  "query_ostrel_pellux_resources",
];

// What each mode is given, and the era and revision it must end up with.
const settings = {
  legacy: { negotiation: { mode: "legacy" }, era: "legacy", version: "2025-03-26" },
  auto: { negotiation: { mode: "auto" }, era: "modern", version: "2026-07-28" },
  "2026-07-28": {
    negotiation: { mode: { pin: "2026-07-28" } },
    era: "modern",
    version: "2026-07-28",
  },
};

let passed = 0;
let failed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e.message ?? e).split("\n").join("\n  ")}`);
  }
}

// The one text item of a tool result, parsed as JSON.
function jsonOfResult(result) {
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.equal(result.content?.length, 1, JSON.stringify(result.content));
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

async function runMode(mode) {
  const want = settings[mode];
  assert.ok(want, `unknown mode ${mode}`);
  const failedBefore = failed;
  const stderr = [];
  const transport = new StdioClientTransport({
    command: server,
    args: ["stdio"],
    env: { ...process.env },
    stderr: "pipe",
  });
  transport.stderr?.on("data", (chunk) => stderr.push(chunk.toString()));
  const client = new Client(
    { name: "pellux-v2-client-test", version: "1.0.0" },
    { versionNegotiation: want.negotiation },
  );
  try {
    await check(`${mode}: connects`, () => client.connect(transport));
    await check(`${mode}: negotiates ${want.era} ${want.version}`, () => {
      assert.equal(client.getProtocolEra(), want.era);
      assert.equal(client.getNegotiatedProtocolVersion(), want.version);
      assert.deepEqual(client.getServerVersion(), {
        name: "ostrel-pellux-mcp-server",
        version: "1.0.0",
      });
      assert.ok(client.getServerCapabilities()?.tools, "tool capability");
    });
    await check(`${mode}: tools/list gives the four tools in name order`, async () => {
      const { tools, nextCursor } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), toolNames);
      assert.equal(nextCursor, undefined);
    });
    await check(`${mode}: list_ostrel_pellux_secret_types`, async () => {
      const types = jsonOfResult(
        await client.callTool({ name: "list_ostrel_pellux_secret_types", arguments: {} }),
      );
      assert.ok(types.includes("password") && types.includes("api_key"), JSON.stringify(types));
    });
    await check(`${mode}: query_ostrel_pellux_data_sources`, async () => {
      const sources = jsonOfResult(
        await client.callTool({
          name: "query_ostrel_pellux_data_sources",
          arguments: { data_source_types: "slack" },
        }),
      );
      assert.deepEqual(sources.map((s) => s.type), ["slack"]);
    });
    await check(`${mode}: query_ostrel_pellux_resources`, async () => {
      const resources = jsonOfResult(
        await client.callTool({
          name: "query_ostrel_pellux_resources",
          arguments: { visibilities: "cloud_public", limit: 3 },
        }),
      );
      assert.equal(resources.length, 3);
      assert.ok(resources.every((r) => r.visibility === "cloud_public"));
    });
    await check(`${mode}: query_ostrel_pellux_events`, async () => {
      const events = jsonOfResult(
        await client.callTool({
          name: "query_ostrel_pellux_events",
          arguments: { severities: "critical", limit: 2 },
        }),
      );
      assert.equal(events.length, 2);
      assert.ok(events.every((e) => e.severity === "critical"));
    });
  } finally {
    await client.close().catch(() => {});
  }
  if (failed > failedBefore) {
    console.log(`server standard error (${mode}):`);
    for (const line of stderr.join("").split("\n").slice(-20)) console.log(`  server| ${line}`);
  }
}

for (const mode of modes) await runMode(mode);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
