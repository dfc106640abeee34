// The two writing steps on the road of a tool call: a page of events with long context strings,
// and the compaction of a raw aggregate answer. Both should grow linearly with their input.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_text.h"
#include "models/records.h"

namespace {

// A context line of the given length with the characters that need escaping sprinkled in.
std::string contextText(std::size_t length) {
  const std::string unit = "token = \"<ghp_abc123>\" & path\\to\tfile caf\xC3\xA9 ";
  std::string out;
  while (out.size() < length) out += unit;
  out.resize(length);
  return out;
}

std::optional<std::vector<models::Event>> eventPage(std::size_t contextLength) {
  std::vector<models::Event> page;
  for (int i = 0; i < 10; ++i) {
    models::Event e;
    e.EventId = "alert-" + std::to_string(i);
    e.EventType = "secret";
    e.State = "ACTIVE";
    e.RiskCategory = "secrets";
    e.DeveloperName = "Dev Eloper";
    e.Url = "https://example.com/org/repo/blob/abc/src/main.go?line=10&col=2";
    e.DataSourceType = "github_cloud";
    e.RepoType = "cloud_private";
    e.SourceName = "ZEL_CLOUD_SCAN";
    e.RepoFilePath = "src/main.go";
    e.CommitId = "0123456789abcdef0123456789abcdef01234567";
    e.CommitTime = base::parseRFC3339("2024-05-06T07:08:09.5+02:00");
    e.TimeGenerated = "2024-05-07T00:00:00Z";
    e.Severity = "high";
    e.Description = "github_token";
    e.Context = contextText(contextLength);
    e.ContextUrl = "https://example.com/context";
    page.push_back(std::move(e));
  }
  return page;
}

void BM_WriteEventPage(benchmark::State& state) {
  const auto page = eventPage(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = models::toJson(page);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteEventPage)->Arg(1 << 10)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10);

// An indented aggregate answer of about `size` bytes: groups with texts and numbers.
std::string aggregateAnswer(std::size_t size) {
  std::string out = "{\n  \"alerts\": [\n";
  for (int i = 0; out.size() < size; ++i) {
    if (i > 0) out += ",\n";
    out +=
        "    {\n      \"description\": \"password <" + std::to_string(i) +
        "> & caf\xC3\xA9\",\n      \"count\": " + std::to_string(i * 7) +
        ",\n      \"ratio\": 1.50e-3,\n      \"active\": true,\n      \"tags\": [ \"a\", null ]\n"
        "    }";
  }
  out += "\n  ],\n  \"total\": 1e3\n}\n";
  return out;
}

void BM_CompactRawAggregate(benchmark::State& state) {
  const std::string raw = aggregateAnswer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    base::Result<std::string> text = base::compactRawJsonText(raw);
    if (!text.ok()) state.SkipWithError(text.error().message().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_CompactRawAggregate)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
