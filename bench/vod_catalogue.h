// A realistic VOD catalogue for the benchmarks: 10,000 records as the writers store them, an array
// of texts, each one record's JSON text. The same seed always gives the same catalogue.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "app/json/json.h"

namespace zelk::bench {

namespace json = zelk::json;

inline constexpr int kRecords = 10000;

// Picks are taken modulo the list size, so adding or removing an entry in any of these lists
// changes the generated catalogue.
inline const std::vector<std::string> kWords = {
    "noite", "estrela", "cidade", "mar", "sombra", "verão", "coração", "caminho", "segredo", "fogo",
    "rio", "montanha", "silêncio", "tempo", "jardim", "viagem", "família", "guerra", "amor", "lua",
    "última", "perdida", "grande", "pequeno", "dourado", "escuro", "azul", "distante", "selvagem", "novo"};
inline const std::vector<std::string> kEnglish = {
    "night", "star", "city", "sea", "shadow", "summer", "heart", "road", "secret", "fire",
    "river", "mountain", "silence", "time", "garden", "journey", "family", "war", "love", "moon"};
inline const std::vector<std::string> kGenres = {"Drama", "Comédia", "Ação", "Suspense", "Documentário",
                                          "Ficção científica", "Animação", "Romance", "Terror", "Aventura"};
inline const std::vector<std::string> kNames = {"Ana", "Rui", "Marta", "João", "Beatriz", "Carlos", "Sofia", "Tomás",
                                         "Inês", "Paulo", "Lia", "Pedro", "Clara", "Miguel", "Rita"};
inline const std::vector<std::string> kSurnames = {"Lima", "Costa", "Reis", "Prado", "Moura", "Sá", "Nunes", "Dias",
                                            "Rocha", "Faria", "Gil", "Santos", "Pereira", "Almeida"};

// The list must not be empty, since the remainder by its size would then be undefined.
inline std::string pick(std::mt19937& rng, const std::vector<std::string>& list) { return list[rng() % list.size()]; }

// Both bounds are included: min 1 and max 4 give 1 + (draw % 4), so 1 to 4 words. max must not be
// below min. Words are picked independently and may repeat.
inline std::string words(std::mt19937& rng, const std::vector<std::string>& list, int min, int max) {
  const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += pick(rng, list);
  }
  return out;
}

// The count is drawn as in words(), with both bounds included. Ids run from 100000 to 189999 and
// are drawn apart from the names, so one name can appear under several ids.
inline json::array people(std::mt19937& rng, int min, int max) {
  json::array out;
  const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  for (int i = 0; i < n; ++i) out.push_back(json::object{{"id", 100000 + rng() % 90000}, {"name", pick(rng, kNames) + " " + pick(rng, kSurnames)}});
  return out;
}

// A catalogue as the writers store it: an array of texts, each one record's JSON text.
inline std::string make_catalogue() {
  // All random values come from this one engine, so adding, removing or moving a draw alters the
  // values drawn after it, in later records too.
  std::mt19937 rng(2024);
  json::array catalogue;
  for (int i = 0; i < kRecords; ++i) {
    // One record in four is an episode of a series that shares its idmultimedia with neighbours.
    const bool episode = i % 4 == 0;
    json::object record;
    // Integer division groups the episodes in threes: i = 0, 4 and 8 get 50000, while 12, 16 and
    // 20 get 50001. The other records carry null.
    record.emplace("idmultimedia", episode ? json::value(50000 + i / 12) : json::value(nullptr));
    record.emplace("name", std::to_string(100000 + i));
    // Depends on i alone and uses no draw. Every third record, starting with the first, is "tvod",
    // and prices cycle from 0.99 to 6.99.
    record.emplace("selling", json::object{{"type", i % 3 ? "svod" : "tvod"}, {"price", (i % 7) + 0.99}, {"currency", "EUR"}});
    json::array genres;
    // The count of 1 to 3 is drawn once, in the loop's initialiser. The id is the position within
    // this record, so the same genre name can have different ids.
    for (int g = 0, n = 1 + static_cast<int>(rng() % 3); g < n; ++g) genres.push_back(json::object{{"id", g}, {"name", pick(rng, kGenres)}});
    const std::string title = words(rng, kWords, 1, 4);
    json::object metadata;
    std::string capitalised = title;
    // Raises ASCII letters only: 'n' (110) becomes 'N' (78). A title starting with "última" begins
    // with a byte outside a to z and stays as it is. words() gives at least one word here, so
    // index 0 exists.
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
    // The record is written to text and stored as a string, not as an object. The final dumps
    // escapes that text again, so a reader must parse the outer array and then each element.
    catalogue.emplace_back(json::string(json::dumps(record)));
  }
  return json::dumps(catalogue);
}

}  // namespace zelk::bench
