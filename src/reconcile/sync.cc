#include "reconcile/sync.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "address.h"
#include "output.h"
#include "porkbun/answers.h"
#include "porkbun/calls.h"
#include "reconcile/stale.h"
#include "shown.h"

namespace reconcile {
namespace {

// Whether a retrieve answer holds the record `id` of `type` with `address` as its content (an
// IPv6 address compared as an address, as the stale records are chosen).
class RecordHolds final : public porkbun::RecordSink {
 public:
  RecordHolds(std::string_view id, std::string_view type, std::string_view address)
      : id_(id), type_(type), address_(address) {}

  bool holds() const { return holds_; }

  void restart() override { holds_ = false; }
  bool reads(porkbun::Member member) const override {
    return member == porkbun::Member::id || member == porkbun::Member::type ||
           member == porkbun::Member::content;
  }
  void member(porkbun::Member member, json::Kind kind, std::string& text) override {
    std::optional<std::string>& value = member == porkbun::Member::id     ? readId_
                                        : member == porkbun::Member::type ? readType_
                                                                          : readContent_;
    value = kind == json::Kind::string ? std::optional(std::move(text)) : std::nullopt;
  }
  void element(size_t /*index*/, json::Kind /*kind*/) override {
    if (readId_ == id_ && readType_ == type_ && readContent_ && isAddress(*readContent_)) {
      holds_ = true;
    }
    readId_ = readType_ = readContent_ = std::nullopt;
  }

 private:
  bool isAddress(const std::string& text) const {
    if (type_ != "AAAA") return text == address_;
    const auto bytes = zonepoint::parseIpv6(text);
    return bytes && bytes == zonepoint::parseIpv6(address_);
  }

  std::optional<std::string> readId_, readType_, readContent_;  // of the element being read
  std::string_view id_, type_, address_;
  bool holds_ = false;
};

// Whether Porkbun's records of `domain` show that the edit of record `id` to `address` was made:
// a retrieve call. Any failure of it counts as no.
bool editWasMade(http::Client& client, const std::string& domain, const std::string& apiSecret,
                 const std::string& apiKey, std::string_view id, std::string_view type,
                 std::string_view address, const zonepoint::KeyMask& mask) {
  RecordHolds sink(id, type, address);
  try {
    const json::Kind kind = porkbun::retrieve(client, domain, apiSecret, apiKey, sink, mask);
    return kind == json::Kind::array && sink.holds();
  } catch (const zonepoint::Failure&) {
    return false;
  }
}

// Hands one retrieve answer to the selector of each target of a domain.
class EveryTarget final : public porkbun::RecordSink {
 public:
  explicit EveryTarget(std::vector<StaleSelector>& selectors) : selectors_(selectors) {}

  void restart() override {
    for (StaleSelector& selector : selectors_) selector.restart();
  }
  bool reads(porkbun::Member member) const override {
    return std::ranges::any_of(
        selectors_, [&](const StaleSelector& selector) { return selector.reads(member); });
  }
  void member(porkbun::Member member, json::Kind kind, std::string& text) override {
    // Each selector may take the text it is given: all but the last are given a copy.
    StaleSelector* last = nullptr;
    for (StaleSelector& selector : selectors_) {
      if (!selector.reads(member)) continue;
      if (last != nullptr) {
        std::string copy = text;
        last->member(member, kind, copy);
      }
      last = &selector;
    }
    if (last != nullptr) last->member(member, kind, text);
  }
  void element(size_t index, json::Kind kind) override {
    for (StaleSelector& selector : selectors_) selector.element(index, kind);
  }

 private:
  std::vector<StaleSelector>& selectors_;
};

// The edits of one target's stale records, or the lines that show them.
void edit(http::Client& client, const std::string& domain, const std::string& apiSecret,
          const std::string& apiKey, const StaleTable& table, const std::string& ipv4,
          const std::string& ipv6, const zonepoint::KeyMask& mask, zonepoint::Edits edits) {
  for (size_t i = 0; i < table.size(); ++i) {
    const auto [name, recordId, subdomain, content, type, ttl, prio, notes] = table[i];
    const bool isAAAA = type == "AAAA";
    const std::string& address = isAAAA ? ipv6 : ipv4;
    if (edits == zonepoint::Edits::show) {
      zonepoint::printLine("would update " + zonepoint::shown(name) + " (record " +
                               zonepoint::shown(recordId) + (isAAAA ? ", AAAA" : "") + ") from " +
                               zonepoint::shown(content) + " to " + address +
                               "; no edit sent (--dry-run)",
                           mask);
      continue;
    }
    porkbun::EditCall call = porkbun::editCall(domain, recordId, subdomain, address, apiSecret,
                                               apiKey, {type, ttl, prio, notes});
    zonepoint::printLine(call.url, mask);
    zonepoint::printLine(call.shownBody, mask);
    http::Response response = porkbun::sendEdit(client, std::move(call));
    const bool resent = response.resends > 0;
    try {
      const http::Bytes answer = http::readBody(std::move(response), mask);
      // The answer stands on lines of its own, each begun by two spaces.
      zonepoint::printLine("  " + zonepoint::shownAnswer(answer, mask), mask);
      porkbun::checkEditAnswer(answer, name, mask);
    } catch (const zonepoint::Failure&) {
      // Porkbun may have made an edit it answered with "not now", and it refuses an edit that
      // changes nothing: the one sent again is refused though the record is right.
      if (!resent ||
          !editWasMade(client, domain, apiSecret, apiKey, recordId, type, address, mask)) {
        throw;
      }
      zonepoint::printLine(zonepoint::shown(name) +
                               ": the edit sent again was refused; the record holds " + address +
                               " already",
                           mask);
    }
    zonepoint::printLine("UPDATED " + zonepoint::shown(name), mask);
  }
}

}  // namespace

void syncDns(http::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, Target target, const zonepoint::KeyMask& mask,
             zonepoint::Edits edits) {
  std::vector<Target> targets;
  targets.push_back(std::move(target));
  syncDns(client, domain, apiSecret, apiKey, std::move(targets), mask, edits);
}

void syncDns(http::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, std::vector<Target> targets, const zonepoint::KeyMask& mask,
             zonepoint::Edits edits) {
  std::vector<std::pair<std::string, std::string>> addresses;  // of each target: IPv4, IPv6
  std::vector<StaleSelector> selectors;
  selectors.reserve(targets.size());
  for (Target& target : targets) {
    addresses.emplace_back(target.ipv4.value_or(""), target.ipv6.value_or(""));
    selectors.emplace_back(domain, std::move(target));
  }
  EveryTarget sink(selectors);
  const json::Kind recordsKind = porkbun::retrieve(client, domain, apiSecret, apiKey, sink, mask);
  std::vector<StaleTable> tables;
  tables.reserve(selectors.size());
  for (StaleSelector& selector : selectors)
    tables.push_back(std::move(selector).finish(recordsKind));
  if (std::ranges::all_of(tables, &StaleTable::empty)) {
    zonepoint::printLine(domain + " is up to date", mask);
    return;
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    edit(client, domain, apiSecret, apiKey, tables[i], addresses[i].first, addresses[i].second,
         mask, edits);
  }
}

}  // namespace reconcile
