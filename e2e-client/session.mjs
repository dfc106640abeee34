// Shared by the demo and the end-to-end test: starts the server as a child process with the
// official MCP SDK client and reads tool answers.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// The server binary: the first argument, else $PELLUX_SERVER, else the release build.
export function serverPath(argv) {
  const positional = argv.filter((a) => !a.startsWith("--"));
  return positional[0] ?? process.env.PELLUX_SERVER ??
    path.join(here, "..", "build", "ostrel-pellux-mcp-server");
}

// Starts `server stdio` with this process's environment (the caller sets the ZEL_* variables
// and a HOME of its own) and connects. The server's standard error is kept, not shown, so that
// callers can print it when something goes wrong.
export async function connect(server, { echoStderr = false } = {}) {
  const transport = new StdioClientTransport({
    command: server,
    args: ["stdio"],
    env: { ...process.env },
    stderr: "pipe",
  });
  const stderrLines = [];
  let partial = "";
  transport.stderr?.on("data", (chunk) => {
    partial += chunk.toString();
    const lines = partial.split("\n");
    partial = lines.pop();
    for (const line of lines) {
      stderrLines.push(line);
      if (echoStderr) process.stderr.write(`  server| ${line}\n`);
    }
  });
  const client = new Client({ name: "pellux-e2e-client", version: "1.0.0" });
  try {
    await client.connect(transport);
  } catch (e) {
    // Let the server's last words arrive before reporting.
    await new Promise((resolve) => setTimeout(resolve, 200));
    if (partial) stderrLines.push(partial);
    e.serverStderr = stderrLines;
    throw e;
  }
  return { client, transport, stderrLines };
}

// The one text item of a successful tool result, parsed as JSON. Throws when the result has
// another shape.
export function jsonOfResult(result) {
  if (result.isError) {
    throw new Error(`tool result flagged as error: ${JSON.stringify(result)}`);
  }
  const content = result.content ?? [];
  if (content.length !== 1 || content[0].type !== "text") {
    throw new Error(`expected one text content item, got ${JSON.stringify(content)}`);
  }
  try {
    return JSON.parse(content[0].text);
  } catch (e) {
    throw new Error(`tool text is not JSON (${e.message}): ${content[0].text.slice(0, 200)}`);
  }
}
