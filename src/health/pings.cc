#include "health/pings.h"

#include <unistd.h>

#include <exception>
#include <string_view>

#include "http/curl.h"
#include "output.h"
#include "report.h"
#include "shown.h"

namespace health {
namespace {

// Healthchecks' URL of a failure: "/fail" after the path, the query kept.
std::string failUrl(const http::Url& ping) {
  std::string path = ping.path();
  while (path.ends_with('/')) path.pop_back();
  return ping.withPath(path + "/fail").written();
}

// Uptime Kuma's push URL, which has no query, with `query`, already encoded, as its query. It is
// appended as it stands: libcurl's URL parser would write its escapes in lower case.
std::string withQuery(const http::Url& push, const std::string& query) {
  return push.withoutFragment().written() + "?" + query;
}

std::string urlEncoded(std::string_view text) {
  // libcurl ignores the handle it is given here (since 7.82.0).
  const http::CurlString escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

// `text` with every URL in it cut to its scheme and host: a redirect may lead to a URL that
// holds the ping's token too.
std::string originsOnly(std::string_view text) {
  std::string out;
  for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://")) {
    const size_t hostEnd = text.find_first_of("/?#\"' \t\n", mark + 3);
    const size_t urlEnd =
        hostEnd == std::string_view::npos ? hostEnd : text.find_first_of("\"' \t\n", hostEnd);
    out += text.substr(0, hostEnd);
    if (urlEnd == std::string_view::npos) return out;
    text.remove_prefix(urlEnd);
  }
  return out + std::string(text);
}

// Why a call failed, from the client's message `Get "URL": cause`, without the URL.
std::string causeOf(std::string_view message) {
  if (const size_t end = message.rfind("\": "); end != std::string_view::npos) {
    message.remove_prefix(end + 3);
  }
  std::string cause = originsOnly(message);
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  return cause;
}

// Sends one ping; why it failed, or nothing when it was taken.
std::optional<std::string> sendOne(http::Client& client, const Ping& ping) {
  try {
    const http::Response response =
        ping.body ? client.post(ping.url, "text/plain; charset=utf-8", *ping.body)
                  : client.get(ping.url);
    if (response.status > 299) return "answered " + std::to_string(response.status);
    if (response.readError) return causeOf(*response.readError);
    return std::nullopt;
  } catch (const zonepoint::Failure& failure) {
    return causeOf(failure.what());
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  }
}

}  // namespace

std::vector<Ping> pingsFor(const std::optional<http::Url>& healthchecks,
                           const std::optional<http::Url>& uptimeKuma,
                           const std::optional<std::string>& report,
                           const zonepoint::KeyMask& mask) {
  // The text standard error shows: the report as it leaves the program.
  const std::optional<std::string> shown =
      report ? std::optional(zonepoint::escaped(*report, mask)) : std::nullopt;
  std::vector<Ping> pings;
  if (healthchecks) {
    pings.push_back(
        shown
            ? Ping{"Healthchecks", failUrl(*healthchecks), shown, healthchecks->origin()}
            : Ping{"Healthchecks", healthchecks->written(), std::nullopt, healthchecks->origin()});
  }
  if (uptimeKuma) {
    std::string query = "status=up&msg=OK";
    if (shown) {
      std::string_view message = *shown;
      while (message.ends_with('\n')) message.remove_suffix(1);
      query = "status=down&msg=" + urlEncoded(zonepoint::cutAt(message, kKumaMessageBytes));
    }
    pings.push_back(
        Ping{"Uptime Kuma", withQuery(*uptimeKuma, query), std::nullopt, uptimeKuma->origin()});
  }
  return pings;
}

void HealthPings::send(const std::optional<std::string>& report,
                       const zonepoint::KeyMask& mask) const noexcept {
  try {
    const std::vector<Ping> pings = pingsFor(healthchecks, uptimeKuma, report, mask);
    if (pings.empty()) return;
    http::ClientSettings pingSettings = settings;
    pingSettings.exchangeTimeout = kPingBound;
    // An https:// ping still never follows a redirect to http://: only an http:// one may.
    pingSettings.plainHttp = true;
    http::Client client(std::move(pingSettings));
    for (const Ping& ping : pings) {
      if (const auto failed = sendOne(client, ping)) {
        zonepoint::writeLine(
            STDERR_FILENO,
            zonepoint::reportNow(ping.service + " ping to " + ping.origin + " failed: " + *failed),
            mask);
      }
    }
  } catch (const std::exception& e) {
    zonepoint::writeLine(
        STDERR_FILENO, zonepoint::reportNow(std::string("health pings failed: ") + e.what()), mask);
  } catch (...) {
    zonepoint::writeLine(STDERR_FILENO, zonepoint::reportNow("health pings failed"), mask);
  }
}

}  // namespace health
