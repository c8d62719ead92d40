#include "turns.h"

#include <algorithm>
#include <string>

#include "config.h"
#include "report.h"
#include "shown.h"
#include "text.h"

namespace zonepoint {

std::vector<std::vector<size_t>> turnsOf(const std::vector<DomainEntry>& domains) {
  std::vector<std::string> hostDomains;  // in lower case: those with a "hostid6" entry
  for (const DomainEntry& entry : domains) {
    if (entry.hostId6) hostDomains.push_back(asciiLower(entry.domain));
  }
  std::vector<std::vector<size_t>> turns;
  std::vector<std::pair<std::string, size_t>> shared;  // a host domain and its turn
  for (size_t i = 0; i < domains.size(); ++i) {
    const DomainEntry& entry = domains[i];
    if (entry.refusal || hostDomains.empty()) {
      turns.push_back({i});
      continue;
    }
    std::string key = asciiLower(entry.domain);
    if (std::ranges::find(hostDomains, key) == hostDomains.end()) {
      turns.push_back({i});
      continue;
    }
    const auto turn = std::ranges::find(shared, key, &std::pair<std::string, size_t>::first);
    if (turn != shared.end()) {
      turns[turn->second].push_back(i);
      continue;
    }
    shared.emplace_back(std::move(key), turns.size());
    turns.push_back({i});
  }
  return turns;
}

void checkSharedNames(const std::vector<DomainEntry>& domains) {
  for (const std::vector<size_t>& turn : turnsOf(domains)) {
    for (size_t later = 1; later < turn.size(); ++later) {
      const DomainEntry& entry = domains[turn[later]];
      if (!entry.wantsAAAA) continue;
      const std::string at = std::string(kConfigPath) + ": element " +
                             std::to_string(turn[later]) + " of \"domains\" (" +
                             excerpt(entry.domain) + "): ";
      const std::string why =
          "; each entry of a domain that gives \"hostid6\" keeps the AAAA records of names of its "
          "own";
      for (size_t earlier = 0; earlier < later; ++earlier) {
        const DomainEntry& other = domains[turn[earlier]];
        if (!other.wantsAAAA) continue;
        const std::string element = "element " + std::to_string(turn[earlier]);
        if (!entry.names) {
          throw Failure(at + "member \"names\" is missing, so it keeps every AAAA record, those " +
                        "of " + element + " too" + why);
        }
        for (const std::string& name : *entry.names) {
          const bool keptToo =
              !other.names || std::ranges::any_of(*other.names, [&](const std::string& its) {
                return asciiLower(its) == asciiLower(name);
              });
          if (!keptToo) continue;
          throw Failure(at + "member \"names\" gives " + excerpt(name) + ", whose AAAA records " +
                        element + " keeps too" + (other.names ? "" : " (it lists no \"names\")") +
                        why);
        }
      }
    }
  }
}

}  // namespace zonepoint
