// The user-agent parser with the uap-core rule set ($UAP_REGEXES, or Debian's):
// the fast reading (prefilter, opened repeats, left-out leads, pieces) gives
// the answer that trying every rule in order gives.
#include <cstdlib>
#include <memory>

#include "exporters/portal/ua_parser.h"
#include "fuzz/fuzz_check.h"

namespace {

std::unique_ptr<zelk::exporters::UaParser> parser;

bool same(const zelk::exporters::BrowserVersion& a, const zelk::exporters::BrowserVersion& b) {
  return a.family == b.family && a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = std::getenv("UAP_REGEXES");
  parser = std::make_unique<zelk::exporters::UaParser>(path ? path : "/usr/share/uap-core/regexes.yaml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view user_agent = zelk::fuzz::as_text(data, size);
  const zelk::exporters::BrowserVersion fast = parser->parse(user_agent);
  const zelk::exporters::BrowserVersion plain = parser->parse_sequential(user_agent);
  if (!same(fast, plain)) {
    std::fprintf(stderr, "fast: %s %s / plain: %s %s\n", fast.family.c_str(), version_text(fast).c_str(),
                 plain.family.c_str(), version_text(plain).c_str());
  }
  FUZZ_CHECK(same(fast, plain));
  FUZZ_CHECK(!fast.family.empty());
  return 0;
}
