/*
 * Builds the addresses and JSON bodies of Porkbun's calls and posts them through the given client.
 * The keys travel in the body, never in the address. A retrieve runs in one go, from the post to
 * the records reaching the sink, whereas an edit is built by editCall and posted by sendEdit, so
 * that its masked body is at hand before anything is sent.
 */
#include "porkbun/calls.h"

#include "json/reader.h"
#include "text.h"

namespace porkbun {

using json::Kind;

std::string pathSegment(std::string_view value) {
  // Both consist of bytes that pass below, so they need a case of their own; "..." is an ordinary
  // name and passes unchanged.
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // A plain char may be signed, and a byte such as 0xC3 would then give a negative index into
    // kHex; unsigned, it gives C and 3.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~$&+=:@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string retrieveUrl(std::string_view base, std::string_view domain) {
  return std::string(base) + "/api/json/v3/dns/retrieve/" + pathSegment(domain);
}

std::string editUrl(std::string_view base, std::string_view domain, std::string_view recordId) {
  return std::string(base) + "/api/json/v3/dns/edit/" + pathSegment(domain) + "/" +
         pathSegment(recordId);
}

bool isPing(const http::Url& url) {
  constexpr std::string_view kDomain = "porkbun.com";
  // Kept in a variable because `host` is a view into it.
  const std::string lower = zonepoint::asciiLower(url.host());
  const std::string_view host = lower;
  // The byte before the suffix must be a dot: in "api.porkbun.com" (15 - 11 - 1 = 3) it is, in
  // "notporkbun.com" (index 2) it is a "t". The size test comes first so that the index cannot
  // wrap below zero.
  const bool porkbun =
      host == kDomain || (host.size() > kDomain.size() && host.ends_with(kDomain) &&
                          host[host.size() - kDomain.size() - 1] == '.');
  return porkbun && url.path() == kPingPath;
}

// The secret comes first and both are strings, so swapped arguments would still compile.
json::BodyMap credentials(const std::string& apiSecret, const std::string& apiKey) {
  return {{"apikey", apiKey}, {"secretapikey", apiSecret}};
}

Kind retrieve(http::Client& client, std::string_view domain, const std::string& apiSecret,
              const std::string& apiKey, RecordSink& sink, const zonepoint::KeyMask& mask) {
  const std::string body = json::createBody(credentials(apiSecret, apiKey));
  // Held until the end, since readRecords works on a view of it.
  const http::Bytes answer =
      http::readBody(client.post(retrieveUrl(kProviderBase, domain), "application/json", body,
                                 kResend, http::Reach::any, http::Naming::whole),
                     mask);
  return readRecords(answer, sink);
}

http::Response ping(http::Client& client, const std::string& url, const std::string& apiSecret,
                    const std::string& apiKey, http::Reach reach) {
  return client.post(url, "application/json", json::createBody(credentials(apiSecret, apiKey)),
                     kResend, reach);
}

EditCall editCall(std::string_view domain, std::string_view recordId, std::string_view subdomain,
                  const std::string& content, const std::string& apiSecret,
                  const std::string& apiKey, const EditMembers& sent) {
  // Shown in place of each credential; plain ASCII, so the shown body needs no escaping.
  constexpr char kMask[] = "********";
  json::BodyMap members = credentials(apiSecret, apiKey);
  members.insert({{"type", std::string(sent.type)},
                  {"ttl", std::string(sent.ttl)},
                  {"content", content},
                  {"name", std::string(subdomain)}});
  // Tested for being set, not for being empty: an empty prio is sent as "".
  if (sent.prio) members.emplace("prio", *sent.prio);
  if (sent.notes) members.emplace("notes", *sent.notes);
  // The real body must be made before the masks overwrite the credentials in the same map.
  EditCall call{editUrl(kProviderBase, domain, recordId), json::createBody(members), ""};
  members["apikey"] = kMask;
  members["secretapikey"] = kMask;
  call.shownBody = json::createBody(members);
  return call;
}

http::Response sendEdit(http::Client& client, EditCall call) {
  return client.post(call.url, "application/json", std::move(call.body), kResend, http::Reach::any,
                     http::Naming::whole);
}

}  // namespace porkbun
