// The box channel list's work on in-memory documents (parse the authorisation document and every
// programme list, select the window, reshape the programmes, write the answer), next to merely
// parsing the same documents. A box with 150 channel entries, each channel with a day of programmes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/live/box_channel_list.h"
#include "app/text/datetime.h"

namespace {

namespace bcl = zelk::routers::live::box_channel_list;
namespace zt = zelk::text;

constexpr int kCategories = 10;
constexpr int kEntriesPerCategory = 15;       // 150 channel entries
constexpr int kProgrammesPerDay = 48;         // one every 30 minutes
const zt::NaiveDateTime kDayStart = zt::parse_strptime_form("2024-03-05 00:00:00");
const zt::NaiveDateTime kNow = zt::parse_strptime_form("2024-03-05 21:00:00");

struct Documents {
  std::string auth;
  std::vector<std::optional<std::string>> programme_lists;  // one per entry, in entry order
};

std::string programme_list(int channel) {
  zelk::json::array list;
  for (int i = 0; i < kProgrammesPerDay; ++i) {
    zelk::json::object entry;
    entry.emplace("start", zt::format_datetime(zt::add_seconds(kDayStart, i * 1800)));
    entry.emplace("stop", zt::format_datetime(zt::add_seconds(kDayStart, (i + 1) * 1800)));
    entry.emplace("title", "Programa " + std::to_string(i) + " del canal " + std::to_string(channel));
    entry.emplace("description", "Una descripción breve del programa, con acentos: señal, año.");
    entry.emplace("genre", i % 3 == 0 ? "news" : "series");
    list.emplace_back(std::move(entry));
  }
  return zelk::json::dumps(list);
}

Documents make_documents() {
  Documents docs;
  zelk::json::object categories;
  int channel = 0;
  for (int c = 0; c < kCategories; ++c) {
    zelk::json::array entries;
    for (int e = 0; e < kEntriesPerCategory; ++e, ++channel) {
      zelk::json::object entry;
      entry.emplace("id", "QX" + std::to_string(1000 + channel));
      entry.emplace("name", "Canal " + std::to_string(channel));
      entry.emplace("number", channel + 1);
      entry.emplace("logo", "/logos/" + std::to_string(channel) + ".png");
      entries.emplace_back(std::move(entry));
      docs.programme_lists.emplace_back(programme_list(channel));
    }
    categories.emplace("Categoria " + std::to_string(c), std::move(entries));
  }
  zelk::json::object auth;
  auth.emplace("hour", "2024-03-05 20:55:00");
  auth.emplace("lifetime", 3600);
  auth.emplace("mac", "00:1A:2B:3C:4D:5E");
  auth.emplace("categories", std::move(categories));
  docs.auth = zelk::json::dumps(auth);
  return docs;
}

const Documents& documents() {
  static const Documents docs = make_documents();
  return docs;
}

std::int64_t input_bytes(const Documents& docs) {
  std::int64_t bytes = static_cast<std::int64_t>(docs.auth.size());
  for (const auto& list : docs.programme_lists) bytes += static_cast<std::int64_t>(list->size());
  return bytes;
}

// What the route does with the documents once they are read.
void BM_BoxChannelListWork(benchmark::State& state) {
  const Documents& docs = documents();
  const bcl::EpgWindow window{kNow, zt::add_seconds(kNow, 7200)};
  for (auto _ : state) {
    zelk::json::value document = zelk::json::parse(docs.auth);
    zelk::json::object& auth = document.as_object();
    auth.insert_or_assign("hour", zt::format_datetime(kNow));
    bcl::update_auth_response_with_epg(auth, window, [&](const std::vector<std::string>&) {
      return docs.programme_lists;
    });
    std::string answer = zelk::json::dumps(document);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(state.iterations() * input_bytes(docs));
}
BENCHMARK(BM_BoxChannelListWork)->Unit(benchmark::kMicrosecond);

// The floor: reading the same documents with the project's JSON reader, nothing more.
void BM_ParseSameDocuments(benchmark::State& state) {
  const Documents& docs = documents();
  for (auto _ : state) {
    zelk::json::value auth = zelk::json::parse(docs.auth);
    benchmark::DoNotOptimize(auth);
    for (const auto& list : docs.programme_lists) {
      zelk::json::value programmes = zelk::json::parse(*list);
      benchmark::DoNotOptimize(programmes);
    }
  }
  state.SetBytesProcessed(state.iterations() * input_bytes(docs));
}
BENCHMARK(BM_ParseSameDocuments)->Unit(benchmark::kMicrosecond);

}  // namespace
