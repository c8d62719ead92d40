#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zonepoint {

/// The public address service: answers a GET of its root with the caller's IPv4 address.
inline constexpr char kAddressService[] = "https://api.ipify.org";

/// The configuration file, relative to the working directory.
inline constexpr char kConfigPath[] = ".env";

/// The largest `.env` read: a configuration of a thousand domains takes some 30 KB.
inline constexpr size_t kMaxConfigBytes = size_t{256} << 10;

/// What `.env` holds.
struct Config {  // NOLINT(bugprone-exception-escape): moving strings and JSON does not throw
  std::string apiSecret;   // "secretapikey"
  std::string apiKey;      // "apikey"
  nlohmann::json domains;  // "domains", an array; its elements are checked as they are reached
};

/// Decodes `.env` and takes its three members in order. Throws Failure naming the file: with the
/// reader's error (and what the file should hold, when it does not begin as an object), or
/// naming the member that is missing or of the wrong kind, still holds the sample's
/// placeholder, or holds the other kind of key.
Config parseConfig(std::string_view bytes);

/// Element `index` of `config.domains` as text; throws Failure when it is not a string.
std::string domainAt(const Config& config, size_t index);

/// The address service's answer with surrounding ASCII white space removed, when that is a
/// dotted-quad IPv4 address. Throws Failure quoting (a shortened, escaped form of) the answer
/// otherwise, and naming the address and its range when it is not a public unicast address
/// (this network, private, shared, loopback, link-local, multicast, reserved or broadcast).
std::string checkAddress(std::string_view answer);

/// One whole run in the working directory; with `dryRun`, one that sends no edit. Throws Failure
/// at the first failure.
void run(bool dryRun = false);

}  // namespace zonepoint
