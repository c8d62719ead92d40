#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "http/url.h"
#include "json/body.h"
#include "json/reader.h"
#include "porkbun/answers.h"

namespace porkbun {

/// The provider API's built-in base address.
inline constexpr char kProviderBase[] = "https://api.porkbun.com";

/// The path of Porkbun's ping call, which answers with the caller's address in "yourIp".
inline constexpr char kPingPath[] = "/api/json/v3/ping";

/// How Porkbun's calls are resent when an answer says they came too fast, and its limit in words.
inline constexpr http::Resend kResend{true, "Porkbun allows about one request a second"};

/// Whether `url` is Porkbun's ping: the path kPingPath on porkbun.com or a host below it, in any
/// case. Only such a service is sent the keys.
bool isPing(const http::Url& url);

/// `value` percent-encoded as one URL path segment: letters, digits and - . _ ~ $ & + = : @ pass,
/// everything else (/, ?, #, %, ;, ",", space, non-ASCII...) becomes %XX; "." and ".."
/// are encoded too, so that no value can climb out of its place in the path.
std::string pathSegment(std::string_view value);

/// base + "/api/json/v3/dns/retrieve/" + domain.
std::string retrieveUrl(std::string_view base, std::string_view domain);

/// base + "/api/json/v3/dns/edit/" + domain + "/" + recordId.
std::string editUrl(std::string_view base, std::string_view domain, std::string_view recordId);

/// The two credential members every provider call carries.
json::BodyMap credentials(const std::string& apiSecret, const std::string& apiKey);

/// POSTs the retrieve call for `domain` and reads the answer into `sink` as `readRecords` does.
/// Throws zonepoint::Failure on a transport error, a status above 299 (its body shown with `mask`)
/// or an undecodable answer.
json::Kind retrieve(http::Client& client, std::string_view domain, const std::string& apiSecret,
                    const std::string& apiKey, RecordSink& sink, const zonepoint::KeyMask& mask);

/// POSTs Porkbun's ping call, which carries the keys as a retrieve does, to `url`, connecting as
/// `reach` allows, and gives back its answer unread. Throws zonepoint::Failure on a transport
/// error.
http::Response ping(http::Client& client, const std::string& url, const std::string& apiSecret,
                    const std::string& apiKey, http::Reach reach);

/// One edit call, built: where it goes, what it sends, and the body as the log shows it.
struct EditCall {
  std::string url;
  std::string body;       // as sent
  std::string shownBody;  // the same members, each credential replaced by a mark
};

/// The ttl an edit sends unless the configuration asks for another: Porkbun's minimum.
inline constexpr char kDefaultTtl[] = "600";

/// What an edit sends besides the address and the record's place: by default what a record
/// given by a plain domain name gets.
struct EditMembers {
  std::string_view type = "A";
  std::string_view ttl = kDefaultTtl;
  std::optional<std::string_view> prio;   // sent back when set
  std::optional<std::string_view> notes;  // likewise
};

/// The edit call that points the record `recordId` of `domain`, named `subdomain` below it,
/// at `content`, with `members`.
EditCall editCall(std::string_view domain, std::string_view recordId, std::string_view subdomain,
                  const std::string& content, const std::string& apiSecret,
                  const std::string& apiKey, const EditMembers& members = {});

/// POSTs `call` and gives back its answer unread, with how often it was sent again. Throws
/// zonepoint::Failure on a transport error.
http::Response sendEdit(http::Client& client, EditCall call);

}  // namespace porkbun
