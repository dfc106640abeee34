// Answers one tool call whose result is one text of the given size, in the handshake era or the
// per-request one, as the stdio loop would (the line feed appended), and prints the answer's size
// and the process's peak resident memory. Peak heap, and so the number of copies of the text the
// road holds at once, is read with massif:
//   valgrind --tool=massif --massif-out-file=F build-rel/bench/answer/answer_bench 56 modern
//   ms_print F | head -40
// Usage: answer_bench [MiB] [legacy|modern]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/context.h"
#include "mcp/server.h"

namespace {

// A service answer as a tool passes it on: JSON records, whose quotes and backslashes the answer
// escapes once more.
std::string recordsText(std::size_t size) {
  const std::string unit =
      R"({"event_id":"alert-0042","context":"token = \"\u003cghp_abc\u003e\" at path\\to\\file",)"
      R"("url":"https://example.com/org/repo/blob/abc/src/main.go?line=10\u0026col=2"},)";
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

long peakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char row[256];
  long kib = 0;
  while (std::fgets(row, sizeof row, f) != nullptr) {
    if (std::sscanf(row, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 56;
  const bool modern = argc > 2 && std::strcmp(argv[2], "modern") == 0;
  mcp::Server server("answer-bench", "1.0.0", {mcp::withToolCapabilities(true)});
  server.AddTool({mcp::newTool("big", {}),
                  [mib](const base::Context&,
                        const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                    return mcp::newToolResultText(recordsText(mib * 1024 * 1024));
                  }});
  const std::string meta =
      modern ? R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
               R"("io.modelcontextprotocol/clientCapabilities":{}})"
             : "";
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"big")" + meta + "}}";
  std::optional<std::string> answer = server.handleMessage(base::Context(), line);
  if (!answer) return 1;
  answer->push_back('\n');
  std::printf("%s era, text of %zu MiB: answer of %.1f MiB, peak RSS %.1f MiB\n",
              modern ? "per-request" : "handshake", mib,
              static_cast<double>(answer->size()) / (1024.0 * 1024.0),
              static_cast<double>(peakKiB()) / 1024.0);
  return 0;
}
