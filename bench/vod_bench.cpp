// The catalogue search on an in-memory catalogue of 10,000 records, next to merely parsing the same
// catalogue text into a document. A search compares the catalogue text with the ones it prepared
// before and reuses the prepared records of a byte-identical text, as the route does when the
// stored catalogue has not changed; BM_SearchLongTermNewText reads and checks the whole catalogue
// on every call: the outer array, then each record's own JSON text.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/search_ranking.h"
#include "bench/vod_catalogue.h"

namespace {

namespace json = zelk::json;
namespace vod = zelk::routers::vod;

using zelk::bench::make_catalogue;

const std::string& catalogue_text() {
  static const std::string text = make_catalogue();
  return text;
}

void BM_ParseCatalogueBoost(benchmark::State& state) {
  const std::string& text = catalogue_text();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseCatalogueExact(benchmark::State& state) {
  const std::string& text = catalogue_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What a search would cost by decoding everything: the outer array, then every record.
void BM_ParseCatalogueAndRecords(benchmark::State& state) {
  const std::string& text = catalogue_text();
  for (auto _ : state) {
    const json::value outer = json::parse(text);
    std::size_t members = 0;
    for (const json::value& element : outer.get_array()) members += json::parse(element.get_string()).get_object().size();
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void search(benchmark::State& state, const std::string& term) {
  const std::string& text = catalogue_text();
  std::size_t found = 0;
  for (auto _ : state) {
    const json::array items =
        term.size() < 4 ? vod::simple_title_search(term, text) : vod::advanced_search(term, text);
    found = items.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["items"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SearchShortTerm(benchmark::State& state) { search(state, "mar"); }
void BM_SearchFourCharacters(benchmark::State& state) { search(state, "lima"); }
// Long, and matching little: every pattern goes through every field of every record.
void BM_SearchLongTerm(benchmark::State& state) { search(state, "the lighthouse keeper returns at dawn"); }

// The long search on a catalogue text that differs from the last ones read (three texts that
// differ in their trailing white space, in turn), so that nothing prepared before is reused.
void BM_SearchLongTermNewText(benchmark::State& state) {
  static const std::vector<std::string> texts = {catalogue_text(), catalogue_text() + " ", catalogue_text() + "  "};
  std::size_t turn = 0;
  for (auto _ : state) {
    const json::array items = vod::advanced_search("the lighthouse keeper returns at dawn", texts[turn++ % texts.size()]);
    benchmark::DoNotOptimize(items.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue_text().size()));
}

// The fastest repetition is the one least disturbed by other work on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define VOD_BENCHMARK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest)

VOD_BENCHMARK(BM_ParseCatalogueBoost);
VOD_BENCHMARK(BM_ParseCatalogueExact);
VOD_BENCHMARK(BM_ParseCatalogueAndRecords);
VOD_BENCHMARK(BM_SearchShortTerm);
VOD_BENCHMARK(BM_SearchFourCharacters);
VOD_BENCHMARK(BM_SearchLongTerm);
VOD_BENCHMARK(BM_SearchLongTermNewText);

}  // namespace
