// Browser family and version of a user agent, from the uap-core rule set (regexes.yaml), matched with
// RE2. One scan of the text for the literals that the rules need names the few candidate rules; they
// are tried in file order, each through a faster equivalent of its expression, until one names a
// family.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::exporters {

// What the rule set says of one user agent; "Other" without version when no rule matches.
struct BrowserVersion {
  std::string family;
  std::optional<std::string> major;
  std::optional<std::string> minor;
  std::optional<std::string> patch;
};

// The dotted version text: the present parts among major, minor and patch joined by ".", an all-digit
// part written as a number ("05" -> "5"); empty when there is none.
std::string version_text(const BrowserVersion& version);

class UaParser {
 public:
  // Loads and compiles the user_agent_parsers of a regexes.yaml; throws std::runtime_error naming the
  // file when it is missing, is not the expected YAML, or holds a rule that RE2 cannot compile.
  explicit UaParser(const std::string& regexes_path);
  ~UaParser();
  UaParser(const UaParser&) = delete;
  UaParser& operator=(const UaParser&) = delete;

  // The first rule, in file order, that matches and yields a non-empty family. Thread-safe.
  BrowserVersion parse(std::string_view user_agent) const;

  // The same answer, found the plain way: every rule's expression tried with its captures, in order
  // (the reference that the fast path is checked and measured against).
  BrowserVersion parse_sequential(std::string_view user_agent) const;

  // "<family> <version text>", the browser's platform detail.
  std::string browser_text(std::string_view user_agent) const;

  std::size_t rule_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::exporters
