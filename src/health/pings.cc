#include "health/pings.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string_view>

#include "http/curl.h"
#include "output.h"
#include "report.h"
#include "shown.h"

namespace health {
namespace {

// A ping URL as parsed by libcurl; the configuration has checked that it parses.
http::CurlUrl parsed(const std::string& text) {
  http::CurlUrl url(curl_url());
  if (!url) throw std::bad_alloc();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw std::runtime_error("a ping URL does not parse");
  }
  return url;
}

std::string whole(CURLU* url) {
  auto text = http::urlPart(url, CURLUPART_URL);
  if (!text) throw std::bad_alloc();
  return std::move(*text);
}

// Healthchecks' URL of a failure: "/fail" after the path, the query kept.
std::string failUrl(const std::string& ping) {
  const http::CurlUrl url = parsed(ping);
  std::string path = http::urlPart(url.get(), CURLUPART_PATH).value_or("/");
  while (path.ends_with('/')) path.pop_back();
  path += "/fail";
  if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) throw std::bad_alloc();
  return whole(url.get());
}

// Uptime Kuma's push URL, which has no query, with `query`, already encoded, as its query. It is
// appended as it stands: libcurl's URL parser would write its escapes in lower case.
std::string withQuery(const std::string& push, const std::string& query) {
  const http::CurlUrl url = parsed(push);
  if (curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) throw std::bad_alloc();
  return whole(url.get()) + "?" + query;
}

std::string urlEncoded(std::string_view text) {
  // libcurl ignores the handle it is given here (since 7.82.0).
  const http::CurlString escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

// "scheme://host" (and ":port" when the URL names one): all a message shows of a ping URL.
std::string origin(const std::string& ping) {
  const http::CurlUrl url = parsed(ping);
  std::string text = http::urlPart(url.get(), CURLUPART_SCHEME).value_or("") + "://" +
                     http::urlPart(url.get(), CURLUPART_HOST).value_or("");
  if (const auto port = http::urlPart(url.get(), CURLUPART_PORT)) text += ":" + *port;
  return text;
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

std::vector<Ping> pingsFor(const std::optional<std::string>& healthchecks,
                           const std::optional<std::string>& uptimeKuma,
                           const std::optional<std::string>& report) {
  // The text standard error shows: the report as it leaves the program.
  const std::optional<std::string> shown =
      report ? std::optional(zonepoint::escaped(*report)) : std::nullopt;
  std::vector<Ping> pings;
  if (healthchecks) {
    pings.push_back(shown ? Ping{"Healthchecks", failUrl(*healthchecks), shown}
                          : Ping{"Healthchecks", *healthchecks, std::nullopt});
  }
  if (uptimeKuma) {
    std::string query = "status=up&msg=OK";
    if (shown) {
      std::string_view message = *shown;
      while (message.ends_with('\n')) message.remove_suffix(1);
      query = "status=down&msg=" + urlEncoded(zonepoint::cutAt(message, kKumaMessageBytes));
    }
    pings.push_back(Ping{"Uptime Kuma", withQuery(*uptimeKuma, query), std::nullopt});
  }
  return pings;
}

void HealthPings::send(const std::optional<std::string>& report) const noexcept {
  try {
    const std::vector<Ping> pings = pingsFor(healthchecks, uptimeKuma, report);
    if (pings.empty()) return;
    http::ClientSettings pingSettings = settings;
    pingSettings.exchangeTimeout = kPingBound;
    // An https:// ping still never follows a redirect to http://: only an http:// one may.
    pingSettings.plainHttp = true;
    http::Client client(std::move(pingSettings));
    for (const Ping& ping : pings) {
      if (const auto failed = sendOne(client, ping)) {
        zonepoint::writeLine(STDERR_FILENO,
                             zonepoint::reportNow(ping.service + " ping to " + origin(ping.url) +
                                                  " failed: " + *failed));
      }
    }
  } catch (const std::exception& e) {
    zonepoint::writeLine(STDERR_FILENO,
                         zonepoint::reportNow(std::string("health pings failed: ") + e.what()));
  } catch (...) {
    zonepoint::writeLine(STDERR_FILENO, zonepoint::reportNow("health pings failed"));
  }
}

}  // namespace health
