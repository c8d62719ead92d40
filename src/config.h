#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zonepoint {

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

}  // namespace zonepoint
