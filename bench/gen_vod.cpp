// Writes the VOD bench data into <dir>/{vbroker,sbroker}/gen_vod.json: the subscription catalogue of
// 10,000 records and the token document "bench-token" that selects it.
// Usage: gen_vod <stores dir>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/vod_catalogue.h"

int main(int argc, char** argv) {
  namespace json = zelk::json;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <stores dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream(dir + "/vbroker/gen_vod.json", std::ios::binary)
      << json::dumps(json::object{{"sanitized-vods", zelk::bench::make_catalogue()}});
  std::ofstream(dir + "/sbroker/gen_vod.json", std::ios::binary)
      << json::dumps(json::object{{"bench-token", json::object{{"svod", true}, {"chgids", json::array{"*"}}}}});
  return 0;
}
