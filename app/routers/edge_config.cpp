#include "app/routers/edge_config.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zelk::routers {
namespace {

// The YAML 1.1 implicit types that a plain scalar may resolve to, other than text.
const RE2& non_text_scalar() {
  static const RE2 pattern(
      // bool
      "(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)"
      // float
      "|(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN))"
      // int
      "|(?:[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)"
      // null, merge key and value key
      "|~|null|Null|NULL|<<|="
      // timestamp
      "|(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(?:[Tt]|[ \\t]+)[0-9][0-9]?"
      ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)");
  return pattern;
}

[[noreturn]] void fail(const std::string& source, const std::string& what) {
  throw std::runtime_error("edge.yml: " + what + " in " + source);
}

bool is_text_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;  // quoted, or tagged as text
  if (tag != "?") return false;                                    // another explicit tag
  return is_plain_yaml_text(node.Scalar());
}

}  // namespace

bool is_plain_yaml_text(std::string_view scalar) {
  if (scalar.empty()) return false;  // an empty plain scalar is null
  return !RE2::FullMatch(re2::StringPiece(scalar.data(), scalar.size()), non_text_scalar());
}

std::string first_edge_host_in(std::string_view yaml, const std::string& source) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::Exception& error) {
    fail(source, std::string("not valid YAML (") + error.what() + ")");
  }
  if (documents.size() != 1) fail(source, "not exactly one YAML document");
  const YAML::Node& document = documents.front();
  if (!document.IsSequence() || document.size() == 0) fail(source, "no first item in a top-level sequence");
  const YAML::Node first = document[0];
  if (!first.IsMap()) fail(source, "the first item is not a mapping");
  const YAML::Node domain = first["domain"];
  if (!domain) fail(source, "no key domain in the first item");
  if (!domain.IsSequence() || domain.size() == 0) fail(source, "domain is not a non-empty sequence");
  const YAML::Node host = domain[0];
  if (!is_text_scalar(host)) fail(source, "the first host name under domain is not a text");
  return host.Scalar();
}

std::string first_edge_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail(path, "cannot read the file");
  return first_edge_host_in(text.str(), path);
}

}  // namespace zelk::routers
