// The `ip a` reader against a plain reading of the listing: the first "inet
// a.b.c.d" outside the private, loopback and link-local ranges.
#include "exporters/portal/node_identity.h"
#include "fuzz/fuzz_check.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The dotted address that starts at text[at] (four runs of digits), or "".
std::string_view address_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return {};
      ++i;
    }
    const std::size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits) return {};
  }
  return text.substr(at, i - at);
}

std::string expected_ip(std::string_view text) {
  std::size_t from = 0;
  for (std::size_t at = text.find("inet ", from); at != std::string_view::npos; at = text.find("inet ", from)) {
    const std::string_view address = address_at(text, at + 5);
    if (address.empty()) {
      from = at + 1;
      continue;
    }
    from = at + 5 + address.size();
    if (address.starts_with("10.") || address.starts_with("192.168.") || address.starts_with("127.") ||
        address.starts_with("169.254.")) {
      continue;
    }
    return std::string(address);
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view listing = zelk::fuzz::as_text(data, size);
  FUZZ_CHECK(zelk::exporters::parse_public_ip(listing) == expected_ip(listing));
  return 0;
}
