// Loads sample documents into local stores: every <dir>/<store>/*.json file is one JSON object
// mapping Redis keys to values (a JSON string is stored as that text, any other value as its
// compact JSON text). "@TODAY@" and "@TOMORROW@" in a value become the local date of today and of
// tomorrow (YYYY-MM-DD), so that a sample programme guide always covers the current day.
// Usage: seed_stores <dir> <store>=<port>/<db>[/<password>] ...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/broker/redis_client.h"
#include "app/json/json.h"
#include "app/text/datetime.h"

namespace {

zelk::broker::Endpoint parse_endpoint(const std::string& spec) {
  zelk::broker::Endpoint e;
  std::stringstream in(spec);
  std::string part;
  std::getline(in, part, '/');
  e.port = std::stoi(part);
  if (std::getline(in, part, '/')) e.database = std::stoi(part);
  if (std::getline(in, part)) e.password = part;
  return e;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The local date of now plus a number of days, as YYYY-MM-DD.
std::string local_date(int days) {
  const auto clock = zelk::text::Clock::system();
  const auto day = zelk::text::add_seconds(clock.local_now(), days * 86400LL);
  return zelk::text::format_datetime(day).substr(0, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <store>=<port>/<db>[/<password>] ...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string today = local_date(0), tomorrow = local_date(1);
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (eq == std::string::npos) throw std::runtime_error("bad store argument: " + arg);
      const std::string store = arg.substr(0, eq);
      const zelk::broker::BlockingRedisClient client(parse_endpoint(arg.substr(eq + 1)));
      if (!std::filesystem::is_directory(dir / store)) continue;
      std::size_t keys = 0;
      for (const auto& file : std::filesystem::directory_iterator(dir / store)) {
        if (file.path().extension() != ".json") continue;
        std::ifstream in(file.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const zelk::json::value doc = zelk::json::parse(text);
        if (!doc.is_object()) throw std::runtime_error(file.path().string() + ": not a JSON object");
        for (const auto& member : doc.get_object()) {
          std::string value = member.value().is_string() ? std::string(member.value().get_string())
                                                         : zelk::json::dumps(member.value());
          replace_all(value, "@TODAY@", today);
          replace_all(value, "@TOMORROW@", tomorrow);
          client.command({"SET", std::string(member.key()), value});
          ++keys;
        }
      }
      std::fprintf(stderr, "seeded %zu keys into %s\n", keys, store.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seed_stores: %s\n", e.what());
    return 1;
  }
  return 0;
}
