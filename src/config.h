#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace zonepoint {

/// The configuration file, relative to the working directory.
inline constexpr char kConfigPath[] = ".env";

/// The largest `.env` read: a configuration of a thousand domains takes some 30 KB.
inline constexpr size_t kMaxConfigBytes = size_t{256} << 10;

/// The edit ttl of an entry that leaves it out, and Porkbun's minimum.
inline constexpr char kDefaultTtl[] = "600";
inline constexpr long long kMinTtl = 600;
/// The largest ttl DNS allows (2^31 - 1 seconds).
inline constexpr long long kMaxTtl = 2147483647;

/// An element of "domains" given as an object: which records of the domain are kept current,
/// and what their edits send besides the address.
struct DomainEntry {
  std::string domain;                             // "domain"
  std::optional<std::vector<std::string>> names;  // "names", relative; every name when absent
  bool wantsA = true;                             // "types" holds "A" (the default)
  bool wantsAAAA = false;                         // "types" holds "AAAA"
  std::optional<std::string> ttl = kDefaultTtl;   // "ttl" as the edit sends it; none: "keep"
};

/// What `.env` holds.
struct Config {  // NOLINT(bugprone-exception-escape): moving strings and JSON does not throw
  std::string apiSecret;  // "secretapikey"
  std::string apiKey;     // "apikey"
  nlohmann::json
      domains;  // "domains", an array; its other elements are checked as they are reached
  std::vector<std::optional<DomainEntry>> entries;  // per element of "domains": its object form
  std::vector<http::Url> address;   // "address": IPv4 address services in order; none: built-in
  std::vector<http::Url> address6;  // "address6": the same for IPv6
  size_t agree = 1;                 // "agree": how many services must give the same address
  std::optional<http::Url> healthchecks;  // "healthchecks": the ping URL
  std::optional<http::Url> uptimeKuma;    // "uptimekuma": the push URL, without a query

  /// Whether any element wants A records kept (every element that is not an object does, and
  /// so does an empty list, whose run still learns and prints the address), or AAAA records.
  bool wantsA() const;
  bool wantsAAAA() const;
};

/// Decodes `.env` and takes its three members in order, then checks every object element of
/// "domains", then the health-check URLs ("healthchecks", "uptimekuma"). Throws Failure naming
/// the file: with the reader's error (and what the file should hold, when it does not begin as
/// an object), or naming the member that is missing or of the wrong kind, still holds the
/// sample's placeholder, or holds the other kind of key; or naming the object element, its
/// member and what the member allows.
Config parseConfig(std::string_view bytes);

/// The optional members "address", "address6" and "agree" of `doc`, checked, into `config`, whose
/// other members are already read. Throws Failure naming the member, what is wrong with it and
/// what it allows; a URL is named without its user information.
void parseAddressSources(const nlohmann::json& doc, Config& config);

/// The member `member` of `doc` as a health-check URL, or nothing when it is absent: a URL that
/// libcurl's parser reads, https:// (or http://, for a service on a LAN), without user
/// information, and without a query when `query` is PingQuery::refused. Throws Failure naming
/// the member and what is wrong, never quoting the URL: its path holds the user's ping token.
enum class PingQuery : unsigned char { kept, refused };
std::optional<http::Url> pingUrl(const nlohmann::json& doc, const char* member, PingQuery query);

/// Element `index` of "domains", an object, as a DomainEntry. Throws Failure naming the element,
/// the member at fault and what it allows.
DomainEntry parseEntry(const nlohmann::json& element, size_t index);

/// Element `index` of `config.domains` as text; throws Failure when it is not a string.
std::string domainAt(const Config& config, size_t index);

}  // namespace zonepoint
