#include "address_sources.h"

#include <algorithm>

#include "address.h"
#include "http/curl.h"
#include "json/reader.h"
#include "output.h"
#include "porkbun/calls.h"
#include "report.h"
#include "shown.h"
#include "text.h"

namespace zonepoint {
namespace {

constexpr std::string_view kHttps = "https://";

// How the lines name the services of `family`, and the address they are asked for.
const char* servicesWord(Family family) {
  return family == Family::ipv4 ? "address service" : "IPv6 address service";
}
const char* addressWord(Family family) {
  return family == Family::ipv4 ? "an IPv4 address" : "an IPv6 address";
}

// What a service said, as one line's end: "answered ADDRESS" or "failed: REASON".
std::string saying(const std::optional<std::string>& address, const std::string& reason) {
  return address ? "answered " + *address : "failed: " + reason;
}

// The address in one service's answer, checked; or a Failure saying why there is none. A status
// above 299 is told in one line (the status and the start of the body), not as a status report.
std::string addressOf(http::Client& client, Family family, const std::string& url,
                      const ServiceUrl& parts, const Sources& sources) {
  const http::Reach reach = family == Family::ipv4 ? http::Reach::ipv4Only : http::Reach::ipv6Only;
  const bool ping = porkbun::isPing(parts.host, parts.path);
  http::Response response =
      ping ? porkbun::ping(client, url, sources.apiSecret, sources.apiKey, reach)
           : client.get(url, reach);
  if (response.status > 299) {
    throw Failure("status " + std::to_string(response.status) + ", " + excerpt(response.body));
  }
  checkE(response.readError);
  std::string answer;
  if (ping) {
    // Its answer is a few dozen bytes: a larger one is not decoded into a tree at all.
    constexpr size_t kLargestPing = size_t{64} << 10;
    if (response.body.size() > kLargestPing) {
      throw Failure("the ping answer: larger than " + std::to_string(kLargestPing) + " bytes");
    }
    nlohmann::json doc;
    try {
      doc = json::decodeObject(response.body);
    } catch (const Failure& e) {
      throw Failure(std::string("the ping answer: ") + e.what());
    }
    answer = json::memberText(doc, "yourIp", "the ping answer");
  } else {
    answer = response.body.view();
  }
  return family == Family::ipv4 ? checkAddress(answer) : checkAddress6(answer);
}

}  // namespace

std::optional<ServiceUrl> splitServiceUrl(std::string_view url) {
  if (!startsWithNoCase(url, kHttps)) return std::nullopt;
  // Taken apart by the parser that sends the requests, so that the host the keys may go to is
  // the host they are sent to.
  const http::CurlUrl parsed(curl_url());
  if (!parsed) throw std::bad_alloc();
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0);
      rc != CURLUE_OK) {
    throw Failure(curl_url_strerror(rc));
  }
  const auto part = [&](CURLUPart which) { return http::urlPart(parsed.get(), which); };
  ServiceUrl parts;
  parts.hasUserInfo = part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS);
  const std::string host = part(CURLUPART_HOST).value_or("");
  const auto port = part(CURLUPART_PORT);
  parts.origin = std::string(kHttps) + host + (port ? ":" + *port : "");
  parts.host = asciiLower(host);
  parts.path = part(CURLUPART_PATH).value_or("/");
  return parts;
}

std::optional<std::string> Agreement::answered(const std::string& service,
                                               const std::string& address) {
  said_.push_back({service, address, ""});
  const auto same = std::ranges::count_if(
      said_, [&](const Said& said) { return said.address && *said.address == address; });
  if (static_cast<size_t>(same) >= needed_) return address;
  return std::nullopt;
}

void Agreement::failed(const std::string& service, const std::string& reason) {
  said_.push_back({service, std::nullopt, reason});
}

bool Agreement::hopeless() const {
  size_t best = 0;
  for (const Said& said : said_) {
    if (!said.address) continue;
    const auto same = std::ranges::count_if(
        said_, [&](const Said& other) { return other.address == said.address; });
    best = std::max(best, static_cast<size_t>(same));
  }
  return best + (services_ - said_.size()) < needed_;
}

std::string Agreement::report(Family family, const std::vector<std::string>& services) const {
  std::string message =
      needed_ == 1 ? std::string("no address service gave ") + addressWord(family) + ": "
                   : std::string("the address services did not agree on ") + addressWord(family) +
                         " (" + std::to_string(needed_) + " must give the same): ";
  for (size_t i = 0; i < said_.size(); ++i) {
    message +=
        (i == 0 ? "" : "; ") + said_[i].service + " " + saying(said_[i].address, said_[i].reason);
  }
  if (said_.size() < services.size()) {
    message += "; not asked, too few left to agree:";
    for (size_t i = said_.size(); i < services.size(); ++i) {
      const auto parts = splitServiceUrl(services[i]);
      message += " " + (parts ? parts->origin : shown(withoutUserInfo(services[i])));
    }
  }
  return message;
}

std::string lookUpAddress(http::Client& client, Family family, const Sources& sources) {
  Agreement agreement(sources.needed, sources.urls.size());
  for (const std::string& url : sources.urls) {
    if (agreement.hopeless()) break;
    const auto parts = splitServiceUrl(url);
    if (!parts) throw Failure("not an https URL: " + shown(withoutUserInfo(url)));
    const std::string lead = std::string(servicesWord(family)) + " " + parts->origin + " ";
    try {
      const std::string address = addressOf(client, family, url, *parts, sources);
      if (sources.needed > 1) printLine(lead + saying(address, ""));
      if (auto agreed = agreement.answered(parts->origin, address)) return *std::move(agreed);
    } catch (const Failure& failure) {
      printLine(lead + saying(std::nullopt, failure.what()));
      agreement.failed(parts->origin, failure.what());
    }
  }
  throw Failure(agreement.report(family, sources.urls));
}

}  // namespace zonepoint
