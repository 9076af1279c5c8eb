/*
 * Binds the parts of a request to typed values and gathers what does not fit. An accessor that
 * fails appends an issue and returns an empty value, so a handler can call several of them and get
 * all failures from one check(). Integers pass through lax_int_decimal(), which yields canonical
 * decimal text; query integers are then bounded to int64. The body is parsed once per call and
 * reduced to the requested text fields.
 */
#include <algorithm>
#include <cctype>

#include "app/http/http.h"
#include "app/text/text.h"

namespace zelk::http {
namespace {

constexpr std::string_view kIntParsingMsg =
    "Input should be a valid integer, unable to parse string as an integer";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Digits with single underscores between them ("1_000"); the digits alone go to `digits`.
bool take_digits(std::string_view s, std::string& digits) {
  // Refusing empty text here guarantees callers at least one digit on success.
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else {
      return false;
    }
    prev = c;
  }
  return true;
}

// The lax integer reading, bounded to int64; out-of-range values bind, flagged.
std::optional<LaxInt> parse_lax_int(std::string_view s) {
  // The text is never empty and has no leading zeros, which the sign test and the length
  // comparison below depend on.
  const std::optional<std::string> decimal = lax_int_decimal(s);
  if (!decimal) return std::nullopt;
  const bool negative = decimal->front() == '-';
  const std::string_view digits = std::string_view(*decimal).substr(negative ? 1 : 0);
  // int64 holds every value of up to 18 digits; beyond, compare with the limits as text.
  constexpr std::string_view kMax = "9223372036854775807";
  constexpr std::string_view kMinAbs = "9223372036854775808";
  const std::string_view limit = negative ? kMinAbs : kMax;
  LaxInt result;
  // At equal length, text order is numeric order. "9223372036854775808" is out of range, while the
  // same digits after a minus sign fit.
  if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
    result.in_range = false;
    return result;
  }
  // Unsigned, because the magnitude of the lowest int64 is one more than int64 can hold. Negating
  // it as unsigned wraps without overflow and the cast then gives the negative value.
  unsigned long long magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  result.value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return result;
}

bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  // Parameters after ';' do not count: "Application/JSON; charset=utf-8" is compared as
  // "application/json".
  std::string media(content_type->substr(0, content_type->find(';')));
  while (!media.empty() && is_space(media.back())) media.pop_back();
  media.erase(0, media.find_first_not_of(" \t"));
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  if (media == "application/json") return true;
  // Accepts the structured suffix, as in "application/problem+json".
  return media.starts_with("application/") && media.ends_with("+json");
}

ValidationIssue missing(std::string source, std::string_view name) {
  return {"missing", {std::move(source), std::string(name)}, "Field required", nullptr};
}

}  // namespace

std::optional<std::string> lax_int_decimal(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto dot = s.find('.');
  std::string digits;
  // Without a dot, substr() takes the whole text. A text such as ".0" is refused because nothing
  // stands before the dot.
  if (!take_digits(s.substr(0, dot), digits)) return std::nullopt;
  if (dot != std::string_view::npos) {
    const auto fraction = s.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c == '0'; })) {
      return std::nullopt;
    }
  }
  // Keeps the last digit even when all are zeros: "007" loses two characters, and "000" finds no
  // other digit, so the minimum is 2 and "0" remains.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (negative && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

ValidationError::ValidationError(std::vector<ValidationIssue> list)
    : std::runtime_error("request validation failed"), issues(std::move(list)) {}

std::string Params::path(std::string_view name) { return std::string(request_.path_param(name)); }

// The empty text returned on failure is no number; check() must throw before it is used.
std::string Params::path_int(std::string_view name) {
  const std::string_view value = request_.path_param(name);
  if (std::optional<std::string> decimal = lax_int_decimal(value)) return *decimal;
  fail({"int_parsing", {"path", std::string(name)}, std::string(kIntParsingMsg), json::string(value)});
  return {};
}

std::string Params::query(std::string_view name) {
  if (auto value = request_.query(name)) return std::string(*value);
  fail(missing("query", name));
  return {};
}

// The default stands in only for an absent key; a key sent with an empty value gives the empty
// text.
std::string Params::query(std::string_view name, std::string default_value) {
  if (auto value = request_.query(name)) return std::string(*value);
  return default_value;
}

std::optional<std::string> Params::query_opt(std::string_view name) {
  if (auto value = request_.query(name)) return std::string(*value);
  return std::nullopt;
}

// An absent key and an unreadable value both give nullopt, but only the latter records an issue. A
// value beyond int64 records none and comes back with in_range false.
std::optional<LaxInt> Params::query_int_opt(std::string_view name) {
  const auto value = request_.query(name);
  if (!value) return std::nullopt;
  if (auto parsed = parse_lax_int(*value)) return parsed;
  fail({"int_parsing", {"query", std::string(name)}, std::string(kIntParsingMsg), json::string(*value)});
  return std::nullopt;
}

std::optional<std::string> Params::header_opt(std::string_view name) {
  if (auto value = request_.header(name)) return text::latin1_to_utf8(*value);
  return std::nullopt;
}

std::string Params::header(std::string_view name) {
  if (auto value = header_opt(name)) return *value;
  fail(missing("header", name));
  return {};
}

std::optional<std::map<std::string, std::string>> Params::body_text_record(
    const std::vector<std::string>& fields) {
  const std::string_view body = request_.body();
  // Tested before the Content-Type, so a request without a body passes whatever type it names.
  if (body.empty()) return std::nullopt;
  if (!is_json_media_type(request_.header("content-type"))) {
    // The body is echoed as the offending input, and it must be valid UTF-8 to become a JSON
    // string.
    fail({"model_attributes_type", {"body"},
          "Input should be a valid dictionary or object to extract fields from",
          json::string(text::to_valid_utf8(body))});
    return std::nullopt;
  }
  json::value doc;
  try {
    doc = json::parse(body);
  } catch (const json::ParseError&) {
    fail({"json_invalid", {"body"}, "JSON decode error", json::object{}});
    return std::nullopt;
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) {
    fail({"model_attributes_type", {"body"},
          "Input should be a valid dictionary or object to extract fields from", doc});
    return std::nullopt;
  }
  std::map<std::string, std::string> record;
  bool ok = true;
  // Walks the requested fields rather than the members, so issues follow the order of `fields`. A
  // wrong one does not end the loop: each gets its own issue.
  for (const auto& field : fields) {
    const json::value* member = json::find(doc, field);
    if (!member) continue;
    if (!json::is_text(*member)) {
      fail({"string_type", {"body", field}, "Input should be a valid string", *member});
      ok = false;
      continue;
    }
    record.emplace(field, std::string(member->get_string()));
  }
  // A partly filled record is not handed out.
  if (!ok) return std::nullopt;
  return record;
}

void Params::check() const {
  if (!issues_.empty()) throw ValidationError(issues_);
}

}  // namespace zelk::http
