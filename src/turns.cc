/*
 * Groups the configured entries into turns of indexes into `domains`, then checks the shared turns
 * for records that two entries would both keep. turnsOf works in two passes, since a "hostid6"
 * entry may come after others of its domain. checkSharedNames builds the same turns again and
 * compares the entries of each in pairs; the first clash ends it through refuseShared, which
 * throws Failure.
 */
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
    // An entry with a refusal stays alone even when its domain is shared, though its own "hostid6"
    // still counted in the first pass.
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
    // turns.size() is read before the push below, so it is the new turn's index. With a.org
    // (giving "hostid6"), b.org and A.org, the result is {0, 2} and {1}.
    shared.emplace_back(std::move(key), turns.size());
    turns.push_back({i});
  }
  return turns;
}

namespace {

// The refusal of element `later`, of a turn shared with a "hostid6" entry, that keeps records of
// `type` which element `earlier` keeps too: those of every name, or of `name`.
[[noreturn]] void refuseShared(const std::vector<DomainEntry>& domains, size_t later,
                               size_t earlier, const char* type, const std::string* name) {
  const DomainEntry& entry = domains[later];
  std::string message = std::string(kConfigPath) + ": element " + std::to_string(later) +
                        " of \"domains\" (" + excerpt(entry.domain) + "): ";
  const std::string element = "element " + std::to_string(earlier);
  // A null `name` means the later entry lists no names; otherwise it points to the name that
  // clashed.
  if (name == nullptr) {
    message += entry.keepsRecord ? "member \"names\" is missing, so it" : "a string";
    message += std::string(" keeps every ") + type + " record, those of " + element + " too";
  } else {
    message += "member \"names\" gives " + excerpt(*name) + ", whose " + type + " records " +
               element + " keeps too";
    if (!domains[earlier].names) message += " (it lists no \"names\")";
  }
  throw Failure(message +
                "; the entries of a domain that gives \"hostid6\" share one retrieve, and each "
                "keeps the records of names of its own");
}

}  // namespace

void checkSharedNames(const std::vector<DomainEntry>& domains) {
  for (const std::vector<size_t>& turn : turnsOf(domains)) {
    // Starting at 1 passes over turns of one entry. Indexes within a turn ascend, so the error
    // names the entry further down the list.
    for (size_t later = 1; later < turn.size(); ++later) {
      const DomainEntry& entry = domains[turn[later]];
      for (size_t earlier = 0; earlier < later; ++earlier) {
        const DomainEntry& other = domains[turn[earlier]];
        // Both read the records of one retrieve: both would edit a record they share.
        const char* type = entry.wantsAAAA && other.wantsAAAA ? "AAAA"
                           : entry.wantsA && other.wantsA     ? "A"
                                                              : nullptr;
        // An entry keeping only A and one keeping only AAAA may share names. When both types
        // overlap, the message gives AAAA.
        if (type == nullptr) continue;
        // This must come before the loop, which dereferences entry.names.
        if (!entry.names) refuseShared(domains, turn[later], turn[earlier], type, nullptr);
        for (const std::string& name : *entry.names) {
          if (!other.names || std::ranges::any_of(*other.names, [&](const std::string& its) {
                return asciiLower(its) == asciiLower(name);
              })) {
            refuseShared(domains, turn[later], turn[earlier], type, &name);
          }
        }
      }
    }
  }
}

}  // namespace zonepoint
