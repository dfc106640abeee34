#!/usr/bin/env python3
"""The built server speaking the per-request revision (2026-07-28) over its standard streams to
the sandbox: every answer of that era validates against the revision's JSON schema, a probe
process touches nothing in HOME, and both eras are served in one process.

    modern_e2e.py <server binary> <sandbox binary> <schema.json>

Prints one line per check and "N passed, N failed"; exit status 0 when all passed, 77 (the skip
code) when python3-jsonschema is missing.
"""
import json
import os
import subprocess
import sys
import tempfile

VERSION = "2026-07-28"
META = {
    "io.modelcontextprotocol/protocolVersion": VERSION,
    "io.modelcontextprotocol/clientInfo": {"name": "modern-e2e", "version": "1.0.0"},
    "io.modelcontextprotocol/clientCapabilities": {},
}
TOOLS = [
    "list_ostrel_pellux_secret_types",
    "query_ostrel_pellux_data_sources",
    "query_ostrel_pellux_events",
    "query_ostrel_pellux_resources",
]


def request(rid, method, params=None, meta=META):
    params = dict(params or {})
    if meta is not None:
        params["_meta"] = meta
    message = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params:
        message["params"] = params
    return message


def call(rid, tool, arguments):
    return request(rid, "tools/call", {"name": tool, "arguments": arguments})


class Run:
    def __init__(self, server, sandbox, schema_path):
        import jsonschema  # pylint: disable=import-outside-toplevel

        with open(schema_path, encoding="utf-8") as f:
            schema = json.load(f)
        self.validator_class = jsonschema.Draft202012Validator
        self.schema = schema
        self.server = server
        self.sandbox = sandbox
        self.passed = 0
        self.failed = 0
        self.scratch = tempfile.TemporaryDirectory()
        self.sandbox_log = open(os.path.join(self.scratch.name, "sandbox.log"), "w+", encoding="utf-8")
        self.proc = subprocess.Popen(
            [sandbox], stdout=subprocess.PIPE, stderr=self.sandbox_log, text=True
        )
        addresses = json.loads(self.proc.stdout.readline())
        self.auth_url = addresses["auth_url"]
        self.api_address = addresses["api_address"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.sandbox_log.close()
        self.scratch.cleanup()

    def errors(self, message, kind):
        """The schema's complaints about `message` read as the schema's type `kind`."""
        schema = {"$schema": self.schema["$schema"], "$defs": self.schema["$defs"]}
        schema["$ref"] = "#/$defs/" + kind
        validator = self.validator_class(schema)
        return [e.message for e in validator.iter_errors(message)]

    def home(self):
        return tempfile.mkdtemp(dir=self.scratch.name)

    def session(self, messages, home):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "ZEL_AUTH_URL": self.auth_url,
            "ZEL_AUTH_TLS": "insecure",
            "ZEL_API_ADDRESS": self.api_address,
            "ZEL_API_TLS": "disabled",
            "ZEL_CLIENT_ID": "sandbox-client",
            "ZEL_CLIENT_SECRET": "sandbox-secret",
            "ZEL_PROJECT_ID": "sandbox-project",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        text = "".join(json.dumps(m) + "\n" for m in messages)
        done = subprocess.run(
            [self.server, "stdio"], input=text, capture_output=True, text=True, env=env,
            timeout=120, check=False,
        )
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        return done.returncode, answers, done.stderr

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok - {name}")
        else:
            self.failed += 1
            print(f"not ok - {name}\n  {detail}")

    def valid(self, name, answer, kind, fact=True):
        """The answer is a `kind` of the schema and `fact` holds."""
        problems = self.errors(answer, kind)
        self.check(name, not problems and fact,
                   json.dumps(answer)[:600] + " " + "; ".join(problems[:3]))


def probe_touches_nothing(run):
    home = run.home()
    status, answers, _ = run.session([request("probe-1", "server/discover")], home)
    run.check("probe: one answer, clean exit", status == 0 and len(answers) == 1,
              f"status {status}, {len(answers)} answers")
    if answers:
        result = answers[0].get("result", {})
        run.valid("probe: server/discover is a DiscoverResultResponse", answers[0],
                  "DiscoverResultResponse", VERSION in result.get("supportedVersions", []))
    run.check("probe: HOME is left as it was", os.listdir(home) == [], str(os.listdir(home)))


def modern_requests(run):
    no_caps = {"io.modelcontextprotocol/protocolVersion": VERSION}
    cases = [
        # (request, schema type, what must hold of the answer)
        (request(1, "server/discover"), "DiscoverResultResponse",
         lambda a: a["result"]["capabilities"] == {"tools": {}}
         and a["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"]
         == "ostrel-pellux-mcp-server"),
        (request(2, "tools/list"), "ListToolsResultResponse",
         lambda a: [t["name"] for t in a["result"]["tools"]] == TOOLS),
        (call(3, "list_ostrel_pellux_secret_types", {}), "CallToolResultResponse",
         lambda a: "password" in json.loads(a["result"]["content"][0]["text"])),
        (call(4, "query_ostrel_pellux_data_sources", {"data_source_types": "slack"}),
         "CallToolResultResponse",
         lambda a: [s["type"] for s in json.loads(a["result"]["content"][0]["text"])] == ["slack"]),
        (call(5, "query_ostrel_pellux_events", {"group_by": "severity"}),
         "CallToolResultResponse",
         lambda a: "alerts" in json.loads(a["result"]["content"][0]["text"])),
        (call(6, "query_ostrel_pellux_resources", {"limit": 2}), "CallToolResultResponse",
         lambda a: len(json.loads(a["result"]["content"][0]["text"])) == 2),
        (call(7, "no_such_tool", {}), "JSONRPCErrorResponse",
         lambda a: a["error"]["code"] == -32602),
        (call(8, "query_ostrel_pellux_events", {"page": "2"}), "JSONRPCErrorResponse",
         lambda a: a["error"]["code"] == -32603),
        (request(9, "tools/list", meta=dict(META, **{
            "io.modelcontextprotocol/protocolVersion": "2099-01-01"})),
         "UnsupportedProtocolVersionError",
         lambda a: a["error"]["data"]["requested"] == "2099-01-01"
         and VERSION in a["error"]["data"]["supported"]),
        # Discovery is of the new revision only: without _meta it is malformed.
        (request(10, "server/discover", meta=None), "JSONRPCErrorResponse",
         lambda a: a["error"]["code"] == -32602),
        (request(14, "server/discover", meta={k: v for k, v in META.items()
                                              if k != "io.modelcontextprotocol/protocolVersion"}),
         "JSONRPCErrorResponse", lambda a: a["error"]["code"] == -32602),
        (request(11, "tools/list", meta=no_caps), "JSONRPCErrorResponse",
         lambda a: a["error"]["code"] == -32602),
        (request(12, "ping"), "JSONRPCErrorResponse", lambda a: a["error"]["code"] == -32601),
        (request(13, "logging/setLevel", {"level": "debug"}), "JSONRPCErrorResponse",
         lambda a: a["error"]["code"] == -32601),
    ]
    status, answers, err = run.session([c[0] for c in cases], run.home())
    run.check("modern session: one answer per request, clean exit",
              status == 0 and len(answers) == len(cases),
              f"status {status}, {len(answers)} answers\n{err[-2000:]}")
    by_id = {a.get("id"): a for a in answers}
    for message, kind, fact in cases:
        answer = by_id.get(message["id"], {})
        try:
            holds = fact(answer)
        except (KeyError, IndexError, TypeError, ValueError):
            holds = False
        run.valid(f"{message['method']} #{message['id']} is a {kind}", answer, kind, holds)


def both_eras_in_one_process(run):
    initialize = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": "2025-03-26"}}
    legacy_list = {"jsonrpc": "2.0", "id": 3, "method": "tools/list"}
    status, answers, _ = run.session(
        [initialize, request(2, "tools/list"), legacy_list, request(4, "server/discover"),
         dict(initialize, id=5)],
        run.home())
    run.check("both eras: five answers", status == 0 and len(answers) == 5, str(answers)[:400])
    if len(answers) != 5:
        return
    run.check("both eras: initialize negotiates 2025-03-26",
              answers[0]["result"]["protocolVersion"] == "2025-03-26", str(answers[0])[:300])
    run.valid("both eras: a modern tools/list after initialize", answers[1],
              "ListToolsResultResponse")
    # The handshake era's list stays as it was, without the members of the new revision, and
    # the schema says so: the validator is not one that takes anything.
    run.check("both eras: the handshake era's tools/list is not of the new revision",
              "resultType" not in answers[2]["result"]
              and run.errors(answers[2], "ListToolsResultResponse") != [],
              str(answers[2])[:300])
    run.valid("both eras: server/discover after both", answers[3], "DiscoverResultResponse")
    run.check("both eras: initialize again after modern requests",
              answers[4]["result"]["protocolVersion"] == "2025-03-26", str(answers[4])[:300])


def main():
    server, sandbox, schema = sys.argv[1:4]
    try:
        import jsonschema  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        print("SKIPPED: python3-jsonschema is not installed (bash scripts/deps.sh installs it)")
        return 77
    run = Run(server, sandbox, schema)
    try:
        probe_touches_nothing(run)
        modern_requests(run)
        both_eras_in_one_process(run)
    finally:
        run.close()
    print(f"{run.passed} passed, {run.failed} failed")
    return 1 if run.failed or not run.passed else 0


if __name__ == "__main__":
    sys.exit(main())
