#include "exporters/portal/portal_collector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "exporters/portal/channel_documents.h"
#include "exporters/portal/platform_details.h"

namespace zelk::exporters::portal {

namespace {

struct Definition {
  const char* name;
  const char* help;
};

// metric_definitions, in publishing order.
constexpr std::array<Definition, 10> kDefinitions{{
    {"unique_accounts_audience", "Current number of unique accounts per domain and provider"},
    {"screens_audience", "Current number of screens per domain and provider"},
    {"channel_unique_account_audience", "Current number of unique accounts per channel, domain and provider"},
    {"channel_screens_audience", "Current number of screens per channel, domain and provider"},
    {"platform_unique_account_audience", "Current number of unique accounts per platform, domain and provider"},
    {"platform_screens_audience", "Current number of screens per platform, domain and provider"},
    {"platform_details_unique_account_audience",
     "Current number of unique accounts per platform details, domain and provider"},
    {"platform_details_screens_audience", "Current number of screens per platform details, domain and provider"},
    {"channel_platform_unique_accounts_audience",
     "Current number of unique accounts per platform, channel, domain and provider"},
    {"channel_platform_screens_audience", "Current number of screens per platform, channel, domain and provider"},
}};

// Numbers the distinct texts of one scrape in order of first sight. A text given as a view must
// outlive the numbering (the events' own texts do); one made for the numbering is kept here.
class TextNumbers {
 public:
  std::uint32_t number(std::string_view text, bool& added) {
    const auto [it, fresh] = numbers_.try_emplace(text, static_cast<std::uint32_t>(numbers_.size()));
    added = fresh;
    return it->second;
  }
  std::uint32_t number_of_made(std::string text, bool& added) {
    const auto it = numbers_.find(text);
    if (it != numbers_.end()) {
      added = false;
      return it->second;
    }
    made_.push_back(std::move(text));
    return number(made_.back(), added);
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> numbers_;
  std::deque<std::string> made_;
};

// The breakdowns below a domain, in the order of their families.
enum Breakdown : std::uint8_t { kByChannel, kByPlatform, kByPlatformDetails, kByPlatformAndChannel, kBreakdowns };

// The accounts and the screens under one key of one domain: a breakdown key, or the domain itself.
struct Tally {
  std::uint32_t key = 0;       // a channel, platform, detail or pair number, as the breakdown says
  std::uint32_t accounts = 0;  // distinct accounts, counted once every session is placed
  std::uint32_t screens = 0;
  std::uint32_t last_account = 0;  // while counting: 1 + the last account that was counted here
};

struct DomainTally {
  std::string label;    // "<dom> - <public address>", escaped for the exposition
  std::uint32_t total;  // its own tally
  std::array<std::vector<std::uint32_t>, kBreakdowns> tallies;  // per breakdown, in order of first sight
  std::array<std::vector<std::uint32_t>, kBreakdowns> tally_of;  // per breakdown: key -> 1 + tally, or 0
};

// A text escaped for the exposition, as a label value.
std::string escaped(std::string_view text) {
  std::string out;
  escape_label_value(out, text);
  return out;
}

// What one distinct user agent gives, worked out once per scrape.
struct PlatformOf {
  std::uint32_t platform;  // number of the device class
  std::uint32_t detail;    // number of the (class, detail) pair
};

}  // namespace

void ChannelMap::put(Entry entry) {
  const std::string key = equality_key(entry.id);
  const auto [it, added] = index_.try_emplace(key, entries_.size());
  if (added) {
    entries_.push_back(std::move(entry));
  } else {
    entries_[it->second] = std::move(entry);
  }
}

const ChannelMap::Entry* ChannelMap::find(const json::value& uid) const {
  const auto index = find_index(uid);
  return index ? &entries_[*index] : nullptr;
}

std::optional<std::size_t> ChannelMap::find_index(const json::value& uid) const {
  const auto it = index_.find(equality_key(uid));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void decode_portal_event(const json::value& event, SessionRecord& record, EventPools& pools) {
  auto fail = [&](std::string text) { record.failure = std::make_shared<const std::string>(std::move(text)); };
  const json::value* acc = json::find(event, "acc");
  if (acc == nullptr) return fail("event has no member acc");
  record.account = json::is_text(*acc) ? pools.accounts.intern(*acc) : pools.accounts.intern_text(label_text(*acc));
  std::string_view dom = "Desconhecido";
  if (const json::value* found = json::find(event, "dom")) {
    if (!json::is_text(*found)) return fail("event has a dom that is not text");
    dom = found->get_string();
  }
  record.domain = pools.domains.intern_text(dom);
  decode_user_agent(event, record, pools);
  if (record.failure) return;
  const json::value* ch = json::find(event, "ch");
  if (ch == nullptr) return fail("event has no member ch");
  record.key = pools.keys.intern(*ch);
}

JsonCollector::JsonCollector(PortalParts parts)
    : parts_(std::move(parts)),
      core_(SessionCore::Options{
          decode_portal_event,
          [parser = parts_.parser, log = parts_.log](std::string_view platform, std::string_view ua) {
            try {
              return platform_detail_of_text(platform, ua, *parser);
            } catch (const std::exception& e) {
              log->debug("get_detailed_platform_by_user_agent e={}", e.what());
              return std::string();
            }
          },
          [log = parts_.log](std::string_view line) { log->warn("{}", line); }, parts_.clock}),
      provider_(core_.mutex(), *parts_.log, parts_.provider) {}

std::optional<ChannelMap> JsonCollector::load_channels() {
  try {
    ChannelMap channel_name_per_id;
    for (const ChannelDocument& channel : read_channel_documents(*parts_.gbroker)) {
      ChannelMap::Entry entry;
      entry.id = channel_member(channel, "uid");
      entry.gid = channel_member(channel, "gid");
      entry.name = channel_member(channel, "name");
      if (entry.id.is_array() || entry.id.is_object()) {
        throw json::TypeError("channel document " + channel.key + " has a uid that cannot be a key");
      }
      channel_name_per_id.put(std::move(entry));
    }
    return channel_name_per_id;
  } catch (const std::exception& e) {
    parts_.out->line(std::string("error ") + e.what());
    return std::nullopt;
  }
}

std::vector<GaugeFamily> JsonCollector::collect() {
  Window window = core_.window();
  const std::optional<ChannelMap> channels = load_channels();
  // The provider refresh may wait on the directory: it runs before the reduction takes the counting
  // lock, so that no other scrape waits with it.
  get_provider_name();
  const std::optional<std::string> provider = provider_.provider();
  const Reduced rt_groups = core_.format_rt_group(std::move(window));
  if (!channels || channels->empty()) {
    parts_.out->line("Error to connect in KVS!");
    return {};
  }
  return set_audience_metric(rt_groups, *channels, provider);
}

std::vector<GaugeFamily> JsonCollector::set_audience_metric(const Reduced& rt_groups,
                                                            const ChannelMap& channels,
                                                            const std::optional<std::string>& provider) const {
  const auto start = std::chrono::steady_clock::now();
  std::vector<GaugeFamily> metrics;
  metrics.reserve(kDefinitions.size());
  for (const Definition& definition : kDefinitions) metrics.push_back(GaugeFamily{definition.name, definition.help, {}});

  // Every text that keys a count is numbered once; the counts are kept under packed numbers. Each
  // placed session leaves (account, tally) pairs; the distinct accounts of every tally are counted
  // from them at the end.
  std::vector<DomainTally> domains;
  std::vector<Tally> tallies;
  TextNumbers platform_numbers;  // device classes
  std::vector<std::string> platform_texts;
  TextNumbers detail_numbers;    // "<class number>/<detail>"
  std::vector<std::pair<std::uint32_t, std::string>> detail_texts;  // class number, detail
  TextNumbers channel_numbers;   // channel labels
  std::vector<std::string> channel_texts;
  std::vector<std::int64_t> channel_of_entry(channels.size(), -1);  // -2: a name that cannot be a key
  std::vector<std::uint32_t> pair_numbers;  // class number * channel entries + channel number -> 1 + pair number
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_parts;  // class number, channel number
  // Per counted session: its account, and the tallies it was placed in (its domain's first).
  std::vector<std::uint32_t> placed_accounts;
  std::vector<std::array<std::uint32_t, kBreakdowns + 1>> placed;
  const std::uint32_t account_count = rt_groups.account_limit();
  placed.reserve(rt_groups.events().size());
  placed_accounts.reserve(rt_groups.events().size());

  auto platform_for = [&](std::string_view cls, std::string detail) {
    bool added = false;
    const std::uint32_t platform = platform_numbers.number(cls, added);
    if (added) platform_texts.emplace_back(cls);
    std::string key = std::to_string(platform);
    key += '/';
    key += detail;
    const std::uint32_t number = detail_numbers.number_of_made(std::move(key), added);
    if (added) detail_texts.emplace_back(platform, std::move(detail));
    return PlatformOf{platform, number};
  };
  auto tally_of = [&](std::uint32_t domain, Breakdown breakdown, std::uint32_t key) {
    std::vector<std::uint32_t>& index = domains[domain].tally_of[breakdown];
    if (key >= index.size()) index.resize(key + 1, 0);
    if (index[key] == 0) {
      index[key] = static_cast<std::uint32_t>(tallies.size()) + 1;
      tallies.push_back(Tally{key, 0, 0, 0});
      domains[domain].tallies[breakdown].push_back(index[key] - 1);
    }
    return index[key] - 1;
  };

  constexpr std::uint32_t kNoEntry = 0xffffffffu;
  constexpr std::uint32_t kNoTally = 0xffffffffu;
  const std::uint32_t mark = rt_groups.fresh_mark();
  try {
    for (const ReducedEvent& event : rt_groups.events()) {
      if (event.failure != nullptr) throw json::TypeError(*event.failure);
      bool added = false;
      const std::uint32_t account = event.account;

      const Interned& detail = *event.platform_detail;
      if (detail.mark != mark) {
        detail.mark = mark;
        const std::string_view text = detail.value.get_string();
        const std::size_t cut = text.find('\n');
        detail.number = platform_for(text.substr(0, cut), std::string(text.substr(cut + 1))).detail;
      }
      const PlatformOf platform{detail_texts[detail.number].first, detail.number};

      const Interned& ch = *event.key;
      if (ch.mark != mark) {
        ch.mark = mark;
        ch.number = channels.find_index(ch.value).value_or(kNoEntry);
      }
      if (ch.number == kNoEntry) {
        throw json::TypeError("event names a channel that no channel document has: " +
                              label_text(ch.value).substr(0, 100));
      }
      const std::size_t entry = ch.number;

      const Interned& dom = *event.domain;
      if (dom.mark != mark) {
        dom.mark = mark;
        dom.number = static_cast<std::uint32_t>(domains.size());
        DomainTally tally;
        tally.label = escaped(std::string(dom.value.get_string()) + " - " + parts_.public_ip);
        tally.total = static_cast<std::uint32_t>(tallies.size());
        tallies.push_back(Tally{});
        domains.push_back(std::move(tally));
      }
      const std::uint32_t domain = dom.number;

      DomainTally& tally = domains[domain];
      placed_accounts.push_back(account);
      placed.push_back({tally.total, kNoTally, kNoTally, kNoTally, kNoTally});
      // A channel name that is a list or an object cannot be a key: counted only above.
      std::int64_t& channel = channel_of_entry[entry];
      if (channel == -1) {
        const json::value& name = channels.entry(entry).name;
        if (name.is_array() || name.is_object()) {
          channel = -2;
        } else {
          std::string text = label_text(name);
          channel = channel_numbers.number_of_made(text, added);
          if (added) channel_texts.push_back(std::move(text));
        }
      }
      if (channel == -2) {
        throw json::TypeError("channel name is not a valid key: " + label_text(channels.entry(entry).name).substr(0, 100));
      }
      const auto channel_number = static_cast<std::uint32_t>(channel);
      const std::size_t pair_key = std::size_t{platform.platform} * channels.size() + channel_number;
      if (pair_key >= pair_numbers.size()) pair_numbers.resize(pair_key + 1, 0);
      if (pair_numbers[pair_key] == 0) {
        pair_parts.emplace_back(platform.platform, channel_number);
        pair_numbers[pair_key] = static_cast<std::uint32_t>(pair_parts.size());
      }
      const std::uint32_t pair = pair_numbers[pair_key] - 1;

      const std::array<std::uint32_t, kBreakdowns> keys{channel_number, platform.platform, platform.detail, pair};
      for (std::size_t b = 0; b < kBreakdowns; ++b) {
        const std::uint32_t index = tally_of(domain, static_cast<Breakdown>(b), keys[b]);
        placed.back()[1 + b] = index;
        ++tallies[index].screens;
      }
      ++tallies[tally.total].screens;
    }
  } catch (const std::exception& e) {
    parts_.log->debug("set_audience_metric: e={}", e.what());
  }

  // Distinct accounts: with the sessions grouped by account, a tally counts an account when it has not
  // seen that account last.
  {
    std::vector<std::uint32_t> first(account_count + 1, 0);
    for (const std::uint32_t account : placed_accounts) ++first[account + 1];
    for (std::size_t a = 0; a < account_count; ++a) first[a + 1] += first[a];
    std::vector<std::uint32_t> by_account(placed.size());
    for (std::uint32_t k = 0; k < placed.size(); ++k) by_account[first[placed_accounts[k]]++] = k;
    for (const std::uint32_t k : by_account) {
      const std::uint32_t seen = placed_accounts[k] + 1;
      for (const std::uint32_t index : placed[k]) {
        if (index == kNoTally) break;
        Tally& t = tallies[index];
        if (t.last_account == seen) continue;
        t.last_account = seen;
        ++t.accounts;
      }
    }
  }

  // Emit the samples, family by family. Every label value is escaped once; each sample's label set is
  // written in the exposition's order of names: channel, domain, platform, platformDetails, provider.
  const std::string provider_label = escaped(provider.value_or(""));
  for (std::string& text : channel_texts) text = escaped(text);
  for (std::string& text : platform_texts) text = escaped(text);
  for (auto& [platform, text] : detail_texts) text = escaped(text);
  auto add = [&](GaugeFamily& family, const std::string* channel, const DomainTally& domain, const std::string* platform,
                 const std::string* detail, double value) {
    std::string& out = family.written_samples;
    out += family.name;
    out += '{';
    if (channel != nullptr) {
      out += "channel=\"";
      out += *channel;
      out += "\",";
    }
    out += "domain=\"";
    out += domain.label;
    out += '"';
    if (platform != nullptr) {
      out += ",platform=\"";
      out += *platform;
      out += '"';
    }
    if (detail != nullptr) {
      out += ",platformDetails=\"";
      out += *detail;
      out += '"';
    }
    out += ",provider=\"";
    out += provider_label;
    out += "\"} ";
    out += format_value(value);
    out += '\n';
  };
  auto add_tally = [&](GaugeFamily& family, Breakdown breakdown, const DomainTally& domain, std::uint32_t key,
                       double value) {
    switch (breakdown) {
      case kByChannel:
        return add(family, &channel_texts[key], domain, nullptr, nullptr, value);
      case kByPlatform:
        return add(family, nullptr, domain, &platform_texts[key], nullptr, value);
      case kByPlatformDetails:
        return add(family, nullptr, domain, &platform_texts[detail_texts[key].first], &detail_texts[key].second, value);
      default:
        return add(family, &channel_texts[pair_parts[key].second], domain, &platform_texts[pair_parts[key].first],
                   nullptr, value);
    }
  };
  for (const DomainTally& domain : domains) {
    add(metrics[0], nullptr, domain, nullptr, nullptr, static_cast<double>(tallies[domain.total].accounts));
  }
  for (const DomainTally& domain : domains) {
    const std::uint32_t screens = tallies[domain.total].screens;
    if (screens > 0) add(metrics[1], nullptr, domain, nullptr, nullptr, static_cast<double>(screens));
  }
  for (std::size_t b = 0; b < kBreakdowns; ++b) {
    const auto breakdown = static_cast<Breakdown>(b);
    for (const bool screens : {false, true}) {
      GaugeFamily& family = metrics[2 + 2 * b + (screens ? 1 : 0)];
      for (const DomainTally& domain : domains) {
        for (const std::uint32_t index : domain.tallies[b]) {
          const Tally& t = tallies[index];
          add_tally(family, breakdown, domain, t.key, static_cast<double>(screens ? t.screens : t.accounts));
        }
      }
    }
  }

  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  parts_.log->debug("Execution time: {:.6f} ms", took.count());
  return metrics;
}

}  // namespace zelk::exporters::portal
