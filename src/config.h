#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_source.h"
#include "http/url.h"
#include "lan/host_id.h"

namespace zonepoint {

/// The configuration file, relative to the working directory.
inline constexpr char kConfigPath[] = ".env";

/// The largest `.env` read: a configuration of a thousand domains takes some 30 KB.
inline constexpr size_t kMaxConfigBytes = size_t{256} << 10;

/// Porkbun's minimum ttl, the shortest an entry may ask for.
inline constexpr long long kMinTtl = 600;
/// The largest ttl DNS allows (2^31 - 1 seconds).
inline constexpr long long kMaxTtl = 2147483647;

/// An element of "domains": which records of a domain are kept current, and what their edits
/// send besides the address. A string is the domain's every A record at the provider's default
/// ttl; an object gives its members; an element of another kind holds the failure of the run's
/// turn at it.
struct DomainEntry {
  std::string domain;                             // the string, or "domain"
  std::optional<std::vector<std::string>> names;  // "names", relative; every name when absent
  bool wantsA = true;                             // "types" holds "A" (the default)
  bool wantsAAAA = false;                         // "types" holds "AAAA"
  std::optional<std::string> ttl;                 // "ttl" as the edit sends it; none: "keep"
  bool keepsRecord = false;  // an object: edits send back the record's own "prio" and "notes"
  std::optional<lan::HostId> hostId6;  // "hostid6" and "prefix6": a LAN host's AAAA records
  std::optional<std::string> refusal;  // neither a string nor an object: what the run says
};

/// What `.env` holds.
struct Config {
  std::string apiSecret;  // "secretapikey"
  std::string apiKey;     // "apikey"
  // "domains": one entry per element, in order
  std::vector<DomainEntry> domains;
  std::vector<AddressSource> address;     // "address": IPv4 sources in order; none: built-in
  std::vector<AddressSource> address6;    // "address6": the same for IPv6
  size_t agree = 1;                       // "agree": how many services must give the same address
  std::optional<http::Url> healthchecks;  // "healthchecks": the ping URL
  std::optional<http::Url> uptimeKuma;    // "uptimekuma": the push URL, without a query

  /// Whether any entry wants A records kept (every element that is not an object does, and
  /// so does an empty list, whose run still learns and prints the address), or AAAA records.
  bool wantsA() const;
  bool wantsAAAA() const;
};

/// Decodes `.env` and takes its three members in order, then every element of "domains" as an
/// entry, each object's members checked, then the address services ("address", "address6",
/// "agree") and the health-check URLs ("healthchecks", "uptimekuma"). Throws Failure naming
/// the file: with the reader's error (and what the file should hold, when it does not begin as
/// an object), or naming the member that is missing or of the wrong kind, still holds the
/// sample's placeholder, or holds the other kind of key; or naming the object element, its
/// member and what the member allows.
Config parseConfig(std::string_view bytes);

}  // namespace zonepoint
