// A readable MCP session with ostrel-pellux-mcp-server through the official TypeScript SDK:
// initialize, tools/list, then one call of each tool, answers printed as pretty JSON.
//
//   node demo.mjs [path/to/ostrel-pellux-mcp-server] [--server-log]
//
// The server reads its settings (ZEL_CLIENT_ID, ZEL_CLIENT_SECRET, ZEL_PROJECT_ID, ...) and HOME
// from this process's environment; scripts/run sets them up for the local sandbox.
import { connect, jsonOfResult, serverPath } from "./session.mjs";

const args = process.argv.slice(2);
const server = serverPath(args);
const showServerLog = args.includes("--server-log");

const bold = (s) => (process.stdout.isTTY ? `\x1b[1m${s}\x1b[0m` : s);
const dim = (s) => (process.stdout.isTTY ? `\x1b[2m${s}\x1b[0m` : s);

function heading(text) {
  console.log(`\n${bold(`== ${text} `.padEnd(78, "="))}`);
}

function indent(text, prefix = "  ") {
  return text.split("\n").map((l) => prefix + l).join("\n");
}

const calls = [
  {
    title: "Which secret types were found?",
    name: "list_ostrel_pellux_secret_types",
    arguments: {},
  },
  {
    title: "Which data sources are connected?",
    name: "query_ostrel_pellux_data_sources",
    arguments: {},
  },
  {
    title: "Which public repositories and channels have the most critical findings?",
    name: "query_ostrel_pellux_resources",
    arguments: {
      visibilities: "cloud_public,self_managed_public",
      order_by: "critical_count,high_count",
      order_direction: "DESC",
      limit: 5,
    },
  },
  {
    title: "The latest critical, still active secrets not yet reviewed",
    name: "query_ostrel_pellux_events",
    arguments: {
      risk_categories: "secrets",
      severities: "critical",
      secret_activeness: "active",
      states: "ACTIVE",
      order_by: "time_generated",
      order_direction: "DESC",
      limit: 3,
    },
  },
  {
    title: "Open findings by severity (an aggregation)",
    name: "query_ostrel_pellux_events",
    arguments: { group_by: "severity" },
  },
];

let session;
try {
  heading("initialize");
  console.log(dim(`starting ${server} stdio`));
  session = await connect(server, { echoStderr: showServerLog });
  const { client } = session;
  const info = client.getServerVersion();
  console.log(`server:       ${info?.name} ${info?.version}`);
  console.log(`capabilities: ${JSON.stringify(client.getServerCapabilities())}`);

  heading("tools/list");
  const { tools } = await client.listTools();
  for (const tool of tools) {
    const params = Object.keys(tool.inputSchema?.properties ?? {});
    console.log(`${bold(tool.name)}  ${dim(tool.annotations?.title ?? "")}`);
    console.log(indent(tool.description.split("\n")[0]));
    console.log(indent(dim(`parameters: ${params.length ? params.join(", ") : "(none)"}`)));
  }

  for (const call of calls) {
    heading(`tools/call ${call.name}`);
    console.log(call.title);
    console.log(dim(`arguments: ${JSON.stringify(call.arguments)}`));
    try {
      const result = await client.callTool({ name: call.name, arguments: call.arguments });
      console.log(indent(JSON.stringify(jsonOfResult(result), null, 2)));
    } catch (e) {
      console.log(indent(`failed: ${e.message}`));
      process.exitCode = 1;
    }
  }
  heading("done");
} catch (e) {
  console.error(`demo failed: ${e.message}`);
  const lines = session?.stderrLines ?? e.serverStderr ?? [];
  if (lines.length && !showServerLog) {
    console.error(indent(lines.slice(-20).join("\n"), "  server| "));
  }
  process.exitCode = 1;
} finally {
  await session?.client.close();
}
