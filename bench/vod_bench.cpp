// The catalogue search on an in-memory catalogue of 10,000 records, next to merely parsing the same
// catalogue text into a document. The search reads and checks the whole catalogue on every call, as
// the route does for every request: the outer array, then each record's own JSON text.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/json/json.h"
#include "app/routers/vod/search_ranking.h"

namespace {

namespace json = zelk::json;
namespace vod = zelk::routers::vod;

constexpr int kRecords = 10000;

const std::vector<std::string> kWords = {
    "noite", "estrela", "cidade", "mar", "sombra", "verão", "coração", "caminho", "segredo", "fogo",
    "rio", "montanha", "silêncio", "tempo", "jardim", "viagem", "família", "guerra", "amor", "lua",
    "última", "perdida", "grande", "pequeno", "dourado", "escuro", "azul", "distante", "selvagem", "novo"};
const std::vector<std::string> kEnglish = {
    "night", "star", "city", "sea", "shadow", "summer", "heart", "road", "secret", "fire",
    "river", "mountain", "silence", "time", "garden", "journey", "family", "war", "love", "moon"};
const std::vector<std::string> kGenres = {"Drama", "Comédia", "Ação", "Suspense", "Documentário",
                                          "Ficção científica", "Animação", "Romance", "Terror", "Aventura"};
const std::vector<std::string> kNames = {"Ana", "Rui", "Marta", "João", "Beatriz", "Carlos", "Sofia", "Tomás",
                                         "Inês", "Paulo", "Lia", "Pedro", "Clara", "Miguel", "Rita"};
const std::vector<std::string> kSurnames = {"Lima", "Costa", "Reis", "Prado", "Moura", "Sá", "Nunes", "Dias",
                                            "Rocha", "Faria", "Gil", "Santos", "Pereira", "Almeida"};

std::string pick(std::mt19937& rng, const std::vector<std::string>& list) { return list[rng() % list.size()]; }

std::string words(std::mt19937& rng, const std::vector<std::string>& list, int min, int max) {
  const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += pick(rng, list);
  }
  return out;
}

json::array people(std::mt19937& rng, int min, int max) {
  json::array out;
  const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  for (int i = 0; i < n; ++i) out.push_back(json::object{{"id", 100000 + rng() % 90000}, {"name", pick(rng, kNames) + " " + pick(rng, kSurnames)}});
  return out;
}

// A catalogue as the writers store it: an array of texts, each one record's JSON text.
std::string make_catalogue() {
  std::mt19937 rng(2024);
  json::array catalogue;
  for (int i = 0; i < kRecords; ++i) {
    // One record in four is an episode of a series that shares its idmultimedia with neighbours.
    const bool episode = i % 4 == 0;
    json::object record;
    record.emplace("idmultimedia", episode ? json::value(50000 + i / 12) : json::value(nullptr));
    record.emplace("name", std::to_string(100000 + i));
    record.emplace("selling", json::object{{"type", i % 3 ? "svod" : "tvod"}, {"price", (i % 7) + 0.99}, {"currency", "EUR"}});
    json::array genres;
    for (int g = 0, n = 1 + static_cast<int>(rng() % 3); g < n; ++g) genres.push_back(json::object{{"id", g}, {"name", pick(rng, kGenres)}});
    const std::string title = words(rng, kWords, 1, 4);
    json::object metadata;
    std::string capitalised = title;
    if (capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] = static_cast<char>(capitalised[0] - 32);
    metadata.emplace("portuguesetitle", capitalised);
    metadata.emplace("originaltitle", words(rng, kEnglish, 1, 4));
    metadata.emplace("year", 1980 + static_cast<int>(rng() % 45));
    metadata.emplace("duration", 1200 + static_cast<int>(rng() % 6000));
    metadata.emplace("rating", (rng() % 100) / 10.0);
    metadata.emplace("genres", std::move(genres));
    metadata.emplace("casts", people(rng, 3, 8));
    metadata.emplace("directors", people(rng, 1, 2));
    metadata.emplace("synopsis", words(rng, kWords, 30, 60) + ".");
    metadata.emplace("poster", "/images/posters/" + std::to_string(100000 + i) + ".jpg");
    record.emplace("metadata", std::move(metadata));
    catalogue.emplace_back(json::string(json::dumps(record)));
  }
  return json::dumps(catalogue);
}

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

// The fastest repetition is the one least disturbed by other work on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define VOD_BENCHMARK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest)

VOD_BENCHMARK(BM_ParseCatalogueBoost);
VOD_BENCHMARK(BM_ParseCatalogueExact);
VOD_BENCHMARK(BM_ParseCatalogueAndRecords);
VOD_BENCHMARK(BM_SearchShortTerm);
VOD_BENCHMARK(BM_SearchFourCharacters);
VOD_BENCHMARK(BM_SearchLongTerm);

}  // namespace
