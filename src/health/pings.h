#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/url.h"

namespace health {

/// How long one health ping may take, and so the two of a run together, one after the other.
inline constexpr std::chrono::seconds kPingBound{10};
inline constexpr std::chrono::seconds kPingsBound = 2 * kPingBound;

/// The most of a failure report that Uptime Kuma's URL carries, before it is URL-encoded.
inline constexpr size_t kKumaMessageBytes = 1024;

/// One health ping as it is sent: a GET of `url`, or a POST of `body` to it.
struct Ping {
  std::string service;  // "Healthchecks" or "Uptime Kuma", for the line that says it failed
  std::string url;
  std::optional<std::string> body;
  std::string origin;  // the scheme and host of the URL in `.env`: all a line shows of it
};

/// The pings that tell how a run ended, from the URLs of `.env` as the configuration checked
/// them: with no `report`, that it succeeded (Healthchecks: a GET of its URL; Uptime Kuma: its
/// URL with "?status=up&msg=OK"); with `report`, the dated text of the failure as standard
/// error shows it, that it failed (Healthchecks: a POST of the report to its URL's path plus
/// "/fail"; Uptime Kuma: "?status=down&msg=" and the report's start, URL-encoded), the keys of
/// `mask` masked. Pure.
std::vector<Ping> pingsFor(const std::optional<http::Url>& healthchecks,
                           const std::optional<http::Url>& uptimeKuma,
                           const std::optional<std::string>& report,
                           const zonepoint::KeyMask& mask);

/// Where a run's end is told, and the client settings of the run that it is told with. Empty
/// (no ping at all) until the run has read `.env`, and for a run that sends no edits.
struct HealthPings {
  http::ClientSettings settings;
  std::optional<http::Url> healthchecks;
  std::optional<http::Url> uptimeKuma;

  /// Sends pingsFor(...) one after the other through one HTTPS client of the program with these
  /// settings, each within kPingBound, so all within kPingsBound. Never throws: a ping that fails
  /// is one dated line on standard error naming its service by scheme and host (its path holds the
  /// user's token) and why; the keys of `mask` masked in every line and ping.
  void send(const std::optional<std::string>& report,
            const zonepoint::KeyMask& mask) const noexcept;
};

}  // namespace health
