#include "reconcile/sync.h"

#include <optional>
#include <utility>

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

}  // namespace

void syncDns(http::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, Target target, const zonepoint::KeyMask& mask,
             zonepoint::Edits edits) {
  const std::string ipv4 = target.ipv4.value_or("");
  const std::string ipv6 = target.ipv6.value_or("");
  StaleSelector selector(domain, std::move(target));
  const json::Kind recordsKind =
      porkbun::retrieve(client, domain, apiSecret, apiKey, selector, mask);
  const StaleTable table = std::move(selector).finish(recordsKind);
  if (table.empty()) {
    zonepoint::printLine(domain + " is up to date", mask);
    return;
  }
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

}  // namespace reconcile
