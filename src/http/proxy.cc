/*
 * Chooses the proxy for an https URL from environment variables. proxyFor splits the URL, answers
 * the cases that always go direct, then tests the host against each comma-separated NO_PROXY entry
 * until one exempts it. Addresses of both families are compared as 16 bytes, with IPv4 in its
 * mapped IPv6 form, so one comparison serves both and different spellings of an address are equal.
 * Names and entries are lowered before they meet, as the matching itself is case sensitive.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text.h"

namespace http {
namespace {

// A variable set to nothing counts as unset, so an empty upper-case one lets the lower-case one
// speak.
std::string firstSet(const zonepoint::Environment& env, std::string_view upper,
                     std::string_view lowerName) {
  for (const auto name : {upper, lowerName}) {
    if (const auto it = env.find(name); it != env.end() && !it->second.empty()) return it->second;
  }
  return "";
}

struct HostPort {
  std::string scheme;
  std::string host;  // lower case, without IPv6 brackets
  std::string port;
};

// Scheme, host and port of an absolute URL; the port defaults to the scheme's.
std::optional<HostPort> splitUrl(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out{zonepoint::asciiLower(url.substr(0, colon)), "", ""};
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = zonepoint::asciiLower(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) out.port = rest.substr(1);
  } else if (const size_t c = rest.rfind(':'); c != std::string_view::npos) {
    out.host = zonepoint::asciiLower(rest.substr(0, c));
    out.port = rest.substr(c + 1);
  } else {
    out.host = zonepoint::asciiLower(rest);
  }
  // Also fills in for a URL ending in a bare colon, so a port in NO_PROXY can be compared as text.
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

// An IPv4 or IPv6 literal as 16 bytes (IPv4 mapped), or nothing.
std::optional<std::array<uint8_t, 16>> parseIp(const std::string& text) {
  std::array<uint8_t, 16> ip{};
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    ip[10] = 0xFF;
    ip[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

// Covers the whole of 127.x.x.x, also when written as a mapped IPv6 address, and ::1.
bool isLoopback(const std::array<uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
}

// The entry must contain a slash, which exempts checks first. A malformed network or prefix length
// matches nothing.
bool inCidr(const std::array<uint8_t, 16>& ip, const std::string& entry) {
  const size_t slash = entry.find('/');
  const auto net = parseIp(entry.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  const std::string len = entry.substr(slash + 1);
  // At most three digits reach stoi, so it can neither throw nor overflow.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return false;
  bits = std::stoi(len);
  const bool v4 = isV4(*net);
  if (v4 != isV4(ip) || bits > (v4 ? 32 : 128)) return false;
  if (v4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((ip[static_cast<size_t>(i)] & mask) != ((*net)[static_cast<size_t>(i)] & mask))
      return false;
  }
  return true;
}

// Whether one NO_PROXY entry (already trimmed and in lower case) exempts host:port.
bool exempts(std::string entry, const HostPort& target,
             const std::optional<std::array<uint8_t, 16>>& ip) {
  if (entry.find('/') != std::string::npos) return ip && inCidr(*ip, entry);
  std::string port;
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t c = entry.find(':');
    port = entry.substr(c + 1);
    entry.resize(c);
  }
  if (entry.empty()) return false;
  const bool portMatches = port.empty() || port == target.port;
  // An address entry is settled here and never goes on to the name rules, where its text could
  // match as a suffix.
  if (const auto entryIp = parseIp(entry)) return ip && *entryIp == *ip && portMatches;
  // "*.example.com" becomes ".example.com", which matches names below the domain but not the
  // domain itself. A plain "example.com" matches both.
  if (entry.starts_with("*.")) entry.erase(0, 1);
  bool exact = false;
  if (!entry.starts_with('.')) {
    exact = true;
    entry = "." + entry;
  }
  // The leading dot keeps the match on a label boundary: "a.example.com" ends with ".example.com",
  // "badexample.com" does not.
  const bool below = target.host.size() > entry.size() && target.host.ends_with(entry);
  return (below || (exact && target.host == entry.substr(1))) && portMatches;
}

}  // namespace

std::string proxyFor(const zonepoint::Environment& env, std::string_view url) {
  const auto target = splitUrl(url);
  if (!target) return "";
  // Every request of the program is https: only its proxy counts.
  if (target->scheme != "https") return "";
  std::string proxy(zonepoint::trimmed(firstSet(env, "HTTPS_PROXY", "https_proxy")));
  if (proxy.empty() || target->host.empty()) return "";
  if (target->host == "localhost") return "";
  const auto ip = parseIp(target->host);
  if (ip && isLoopback(*ip)) return "";

  const std::string noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  // The last entry sets end to the size, so start moves one past it and the loop stops. After a
  // trailing comma one empty entry is still read, then skipped.
  for (size_t start = 0; start <= noProxy.size();) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    const std::string entry = zonepoint::asciiLower(
        zonepoint::trimmed(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*" || exempts(entry, *target, ip)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace http
