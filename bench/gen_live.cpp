// Writes the live bench data into <dir>/{sbroker,gbroker}/gen_live.json: a box whose authorisation
// document has 150 channel entries, each channel with a day of programmes around the current time;
// a category list of 150 channels (about 20 KB) and a category tree of about 4 KB, sized like a
// production node's.
// Usage: gen_live <stores dir>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/json/json.h"
#include "app/text/datetime.h"

namespace {

namespace json = zelk::json;
namespace zt = zelk::text;

constexpr int kCategories = 10;
constexpr int kEntriesPerCategory = 15;
// Half an hour each: 48 times 1800 seconds is 86,400, one day. The 1800 is written out in main's
// loop, so the two must change together.
constexpr int kProgrammesPerDay = 48;

void write(const std::string& path, const json::object& keys) {
  std::ofstream out(path, std::ios::binary);
  out << json::dumps(keys);
  // Also catches a file that could not be opened, as writing to it leaves the stream failed. The
  // directory must already exist, because ofstream does not create it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <stores dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const zt::Clock clock = zt::Clock::system();
  const zt::NaiveDateTime now = clock.local_now();
  // Minutes and seconds stay at their default of 0, so the day starts on a full hour. At 15:42 it
  // runs from 03:00 to 03:00 the next day, and programme 25 (15:30 to 16:00) is the current one.
  const zt::NaiveDateTime day_start = zt::add_seconds({now.year, now.month, now.day, now.hour}, -12 * 3600);

  json::object guides;
  json::object categories;
  json::array guide_now;
  int channel = 0;
  for (int c = 0; c < kCategories; ++c) {
    json::array entries;
    // The channel counter is not reset between categories, so the ids run on from QX1000 to QX1149
    // and each guide key is distinct.
    for (int e = 0; e < kEntriesPerCategory; ++e, ++channel) {
      const std::string id = "QX" + std::to_string(1000 + channel);
      entries.push_back(json::object{{"id", id}, {"name", "Canal " + std::to_string(channel)},
                                     {"number", channel + 1}, {"logo", "/logos/" + std::to_string(channel) + ".png"}});
      json::array list;
      for (int i = 0; i < kProgrammesPerDay; ++i) {
        list.push_back(json::object{
            {"start", zt::format_datetime(zt::add_seconds(day_start, i * 1800))},
            {"stop", zt::format_datetime(zt::add_seconds(day_start, (i + 1) * 1800))},
            {"title", "Programa " + std::to_string(i) + " del canal " + std::to_string(channel)},
            {"description", "Una descripción breve del programa, con acentos: señal, año."}});
      }
      // The value is a string that itself holds JSON, which write() then escapes once more as part
      // of the file.
      guides.emplace("guide:" + id, json::dumps(list));
    }
    categories.emplace("Categoria " + std::to_string(c), std::move(entries));
  }
  // The lifetime comes to 315,360,000, which still fits a 32-bit int.
  const json::object auth{{"hour", zt::format_datetime(now)},
                          {"lifetime", 10 * 365 * 86400},
                          {"mac", "00:1A:2B:3C:4D:5E"},
                          {"categories", std::move(categories)}};
  write(dir + "/sbroker/gen_live.json", json::object{{"auth:mac:00:1A:2B:3C:4D:5E", json::dumps(auth)}});
  json::array category_list;
  for (int i = 1; i <= kCategories * kEntriesPerCategory; ++i) {
    const std::string n = std::to_string(i);
    category_list.push_back(json::object{{"id", "QX" + std::to_string(1000 + i)}, {"uid", "ch" + n},
                                         {"name", "Canal " + n}, {"number", i},
                                         {"logo", "https://img.example.net/logos/" + n + ".png"},
                                         {"live", true}, {"category", 1}, {"hd", i % 2 == 0}});
  }
  guides.emplace("channels_by_category:1", json::dumps(category_list));
  json::array tree;
  const char* names[] = {"Abertos", "Esportes", "Filmes", "Series", "Noticias", "Infantil", "Documentarios",
                         "Musica", "Variedades", "Religiosos", "Internacionais", "Regionais", "Adultos",
                         "Culinaria", "Viagem", "Tecnologia", "Educativos", "Classicos", "Humor", "Games"};
  int number = 0;
  for (const char* name : names) {
    ++number;
    json::array children;
    for (int child = 1; child <= 5; ++child) {
      // Child ids stay distinct from each other because child is below 10: category 3 gets 31 to
      // 35, category 20 gets 201 to 205.
      children.push_back(json::object{{"id", number * 10 + child}, {"name", std::string(name) + " " + std::to_string(child)}});
    }
    tree.push_back(json::object{{"id", number}, {"name", name}, {"children", std::move(children)}});
  }
  guides.emplace("category_tree", json::dumps(tree));
  // By now the object also holds the category list and the tree, so it can only be written after
  // both have been added.
  write(dir + "/gbroker/gen_live.json", guides);
  return 0;
}
