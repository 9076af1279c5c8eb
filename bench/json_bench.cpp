// Reading and writing a stored document of about 300 KB, the size the channel and guide routes handle.
#include "app/json/json.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

namespace {

// An array of channel-like records: texts (some non-ASCII or escaped), integers, doubles, nesting.
std::string make_document(std::size_t target_bytes) {
  // Size is tested before each record is added, so the text overshoots target_bytes by less than
  // one record and the closing bracket. A target of 0 or 1 gives an empty array.
  std::string doc = "[";
  for (int i = 0; doc.size() < target_bytes; ++i) {
    if (i > 0) doc += ',';
    doc += R"({"uid":"ch)" + std::to_string(i) + R"(","gid":)" + std::to_string(i % 17) +
           R"(,"number":)" + std::to_string(100 + i) + R"(,"name":"Canal )" + std::to_string(i) +
           R"( Informa\u00e7\u00e3o \"HD\"","live":true,"health":)" + std::to_string(0.25 * (i % 9)) +
           R"(,"bitrate":)" + std::to_string(1.0e6 / (i + 3)) +
           R"(,"urls":["http://origin.example/live/)" + std::to_string(i) +
           R"(/index.m3u8","http://backup.example/live/)" + std::to_string(i) +
           R"(/index.m3u8"],"epg":[{"start":"2024-03-05 20:30:00","stop":"2024-03-05 21:00:00","title":"Not\u00edcias"},)"
           R"({"start":"2024-03-05 21:00:00","stop":"2024-03-05 22:30:00","title":"Filme: A \u00faltima noite"}],"tvgid":null})";
  }
  doc += "]";
  return doc;
}

// Built on the first call and then shared, so each benchmark fetches it before its timed loop and
// all of them work on the same text.
const std::string& document() {
  static const std::string doc = make_document(300 * 1024);
  return doc;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = document();
  // DoNotOptimize keeps the unused result from being optimised away. The parsed value is a
  // temporary, so freeing it is timed as well.
  for (auto _ : state) benchmark::DoNotOptimize(zelk::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse);

// The library's own reader (inexact doubles), for comparison.
void BM_ParseBoostDefault(benchmark::State& state) {
  const std::string& doc = document();
  boost::json::parse_options options;
  options.max_depth = zelk::json::kMaxDepth;
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(doc, {}, options));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseBoostDefault);

void BM_Dumps(benchmark::State& state) {
  // Parsed once, ahead of the loop, so that only writing is timed.
  const zelk::json::value v = zelk::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = zelk::json::dumps(v);
    // The output length is known only after a write. Each pass writes the same value, so the last
    // length holds for all of them.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Dumps);

// The library's own writer (not the Python form), for comparison.
void BM_SerializeBoost(benchmark::State& state) {
  // Read with the project's reader, as in BM_Dumps, so both writers start from the same value.
  // Each rate is then based on the writer's own output length.
  const zelk::json::value v = zelk::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = boost::json::serialize(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeBoost);

}  // namespace
