#include "exporters/portal/portal_collector.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_set>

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

using Labels = std::vector<std::pair<std::string, std::string>>;

// The accounts and the screens under one key (a channel, a platform, or a pair of them).
struct Tally {
  Labels labels;  // the key's own labels
  std::unordered_set<std::uint32_t> accounts;  // account numbers of this scrape
  std::size_t screens = 0;
};

// Keys in the order of their first insertion.
class OrderedTallies {
 public:
  Tally& at(const std::string& key, const Labels& labels) {
    const auto [it, added] = index_.try_emplace(key, tallies_.size());
    if (added) tallies_.push_back(Tally{labels, {}, 0});
    return tallies_[it->second];
  }
  const std::vector<Tally>& tallies() const { return tallies_; }

 private:
  std::vector<Tally> tallies_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct DomainTally {
  std::string domain;
  std::unordered_set<std::uint32_t> accounts;  // unique_accounts
  std::size_t screens = 0;                   // entries of audience_list
  OrderedTallies per_channel;
  OrderedTallies per_platform;
  OrderedTallies per_platform_details;
  OrderedTallies per_platform_and_channel;
};

// What one distinct user agent gives; computed once per scrape.
struct Platform {
  std::string platform;
  std::string details;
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
  const auto it = index_.find(equality_key(uid));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

JsonCollector::JsonCollector(PortalParts parts)
    : parts_(std::move(parts)),
      core_([log = parts_.log](std::string_view line) { log->warn("{}", line); }, parts_.clock),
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
  const std::vector<Event> data = core_.window();
  const std::optional<ChannelMap> channels = load_channels();
  const std::vector<Event> rt_groups = format_rt_group(data);
  get_provider_name();
  const std::optional<std::string> provider = provider_.provider();
  if (!channels || channels->empty()) {
    parts_.out->line("Error to connect in KVS!");
    return {};
  }
  return set_audience_metric(rt_groups, *channels, provider);
}

std::vector<GaugeFamily> JsonCollector::set_audience_metric(const std::vector<Event>& rt_groups,
                                                            const ChannelMap& channels,
                                                            const std::optional<std::string>& provider) const {
  const auto start = std::chrono::steady_clock::now();
  std::vector<GaugeFamily> metrics;
  metrics.reserve(kDefinitions.size());
  for (const Definition& definition : kDefinitions) metrics.push_back(GaugeFamily{definition.name, definition.help, {}});

  std::vector<DomainTally> domains;
  std::unordered_map<std::string, std::size_t> domain_index;
  std::unordered_map<std::string_view, Platform> platforms;  // per distinct user-agent text
  std::unordered_map<std::string, std::uint32_t> account_numbers;  // each account text once per scrape
  try {
    for (const Event& event : rt_groups) {
      const std::uint32_t account =
          account_numbers.try_emplace(label_text(member(*event, "acc")), static_cast<std::uint32_t>(account_numbers.size()))
              .first->second;

      std::string domain;
      if (const json::value* dom = json::find(*event, "dom")) {
        if (!dom->is_string()) throw json::TypeError("event has a dom that is not text");
        domain = std::string(dom->get_string());
      } else {
        domain = "Desconhecido";
      }
      domain += " - ";
      domain += parts_.public_ip;

      const json::value& ua = member(*event, "ua");
      Platform computed;
      const Platform* platform = &computed;
      if (ua.is_string() && !ua.get_string().empty()) {
        const std::string_view text = ua.get_string();
        auto it = platforms.find(text);
        if (it == platforms.end()) {
          const std::string_view cls = platform_of_text(text);
          it = platforms.emplace(text, Platform{std::string(cls), get_detailed_platform_by_user_agent(
                                                                       cls, ua, *parts_.parser, *parts_.log)})
                   .first;
        }
        platform = &it->second;
      } else {
        computed.platform = std::string(get_platform_by_user_agent(ua));
        computed.details = get_detailed_platform_by_user_agent(computed.platform, ua, *parts_.parser, *parts_.log);
      }

      const ChannelMap::Entry* entry = channels.find(member(*event, "ch"));
      if (entry == nullptr) throw json::TypeError("event names a channel that no channel document has: " +
                                                  label_text(member(*event, "ch")).substr(0, 100));

      const auto [at, added] = domain_index.try_emplace(domain, domains.size());
      if (added) domains.push_back(DomainTally{domain, {}, 0, {}, {}, {}, {}});
      DomainTally& tally = domains[at->second];
      tally.accounts.insert(account);
      // A channel name that is a list or an object cannot be a key: counted only above.
      if (entry->name.is_array() || entry->name.is_object()) {
        throw json::TypeError("channel name is not a valid key: " + label_text(entry->name).substr(0, 100));
      }
      const std::string channel = label_text(entry->name);
      const std::string& cls = platform->platform;
      const std::string& details = platform->details;
      const std::string cls_details = cls + '\0' + details;
      const std::string cls_channel = cls + '\0' + channel;

      Tally& by_channel = tally.per_channel.at(channel, {{"channel", channel}});
      Tally& by_platform = tally.per_platform.at(cls, {{"platform", cls}});
      Tally& by_details = tally.per_platform_details.at(cls_details, {{"platform", cls}, {"platformDetails", details}});
      Tally& by_both = tally.per_platform_and_channel.at(cls_channel, {{"platform", cls}, {"channel", channel}});
      for (Tally* t : {&by_channel, &by_platform, &by_details, &by_both}) {
        t->accounts.insert(account);
        ++t->screens;
      }
      ++tally.screens;
    }
  } catch (const std::exception& e) {
    parts_.log->debug("set_audience_metric: e={}", e.what());
  }

  // Emit the samples, family by family.
  const std::string provider_label = provider.value_or("");
  auto labels_of = [&](const std::string& domain, const Labels& own) {
    Labels labels{{"domain", domain}, {"provider", provider_label}};
    labels.insert(labels.end(), own.begin(), own.end());
    return labels;
  };
  for (const DomainTally& tally : domains) {
    metrics[0].add(labels_of(tally.domain, {}), static_cast<double>(tally.accounts.size()));
  }
  for (const DomainTally& tally : domains) {
    if (tally.screens > 0) metrics[1].add(labels_of(tally.domain, {}), static_cast<double>(tally.screens));
  }
  const std::array<OrderedTallies DomainTally::*, 4> breakdowns{&DomainTally::per_channel, &DomainTally::per_platform,
                                                                &DomainTally::per_platform_details,
                                                                &DomainTally::per_platform_and_channel};
  for (std::size_t b = 0; b < breakdowns.size(); ++b) {
    GaugeFamily& accounts = metrics[2 + 2 * b];
    GaugeFamily& screens = metrics[3 + 2 * b];
    for (const DomainTally& tally : domains) {
      for (const Tally& t : (tally.*breakdowns[b]).tallies()) {
        accounts.add(labels_of(tally.domain, t.labels), static_cast<double>(t.accounts.size()));
      }
    }
    for (const DomainTally& tally : domains) {
      for (const Tally& t : (tally.*breakdowns[b]).tallies()) {
        screens.add(labels_of(tally.domain, t.labels), static_cast<double>(t.screens));
      }
    }
  }

  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  parts_.log->debug("Execution time: {:.6f} ms", took.count());
  return metrics;
}

}  // namespace zelk::exporters::portal
