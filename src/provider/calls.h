#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "provider/body.h"
#include "provider/exchange.h"

namespace provider {

/// The provider API's built-in base address.
inline constexpr char kProviderBase[] = "https://api.porkbun.com";

/// `value` percent-encoded as one URL path segment: letters, digits and - . _ ~ $ & + = : @ pass,
/// everything else (/, ?, #, %, ;, ",", space, non-ASCII...) becomes %XX; "." and ".."
/// are encoded too, so that no value can climb out of its place in the path.
std::string pathSegment(std::string_view value);

/// base + "/api/json/v3/dns/retrieve/" + domain.
std::string retrieveUrl(std::string_view base, std::string_view domain);

/// base + "/api/json/v3/dns/edit/" + domain + "/" + recordId.
std::string editUrl(std::string_view base, std::string_view domain, std::string_view recordId);

/// The two credential members every provider call carries.
BodyMap credentials(const std::string& apiSecret, const std::string& apiKey);

/// The members of a record that the program reads.
enum class Member : unsigned char { type, content, name, id };

/// Takes the elements of a retrieve answer's "records" array one by one, as they are read.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  /// A "records" member begins: of "records" given twice the last counts, so whatever came from
  /// an earlier one is void.
  virtual void restart() = 0;
  /// Member `member` of the object element being read has a value of `kind`; `text` holds it
  /// when it is a string, and may be taken (swapped out). Of a member given twice, both come.
  virtual void member(Member member, zonepoint::Kind kind, std::string& text) = 0;
  /// Element `index` of "records", of `kind`, has been read whole.
  virtual void element(size_t index, zonepoint::Kind kind) = 0;
};

/// Reads a retrieve answer, which must be one JSON object (or null), fully syntax-checked,
/// handing the elements of its "records" member to `sink` as they are read, without building
/// the document (so that neither the records nor nesting cost memory). Returns the kind of
/// "records" (zonepoint::Kind::missing when there is none). Throws zonepoint::Failure with the
/// reader's error.
zonepoint::Kind readRecords(std::string_view bytes, RecordSink& sink);

/// POSTs the retrieve call for `domain` and reads the answer into `sink` as `readRecords` does.
/// Throws zonepoint::Failure on a transport error, a status above 299 or an undecodable answer.
zonepoint::Kind retrieve(Client& client, std::string_view domain, const std::string& apiSecret,
                         const std::string& apiKey, RecordSink& sink);

/// What an edit answer says of itself, as far as it could be read as JSON: its top-level
/// "status" and "message" members, each when a whole string value was read for it before the
/// answer ended or went wrong (of a member given twice, the last). Both are empty when the answer
/// does not begin as an object; reading stops past zonepoint::kMaxJsonDepth levels of nesting.
struct EditStatus {
  std::optional<std::string> status;
  std::optional<std::string> message;
};

/// Reads `answer` for its EditStatus without building the document. Never throws Failure.
EditStatus readEditStatus(std::string_view answer);

/// One edit call, built: where it goes, what it sends, and the body as the log shows it.
struct EditCall {
  std::string url;
  std::string body;       // as sent
  std::string shownBody;  // the same members, each credential replaced by a mark
};

/// The edit call that points the A record `recordId` of `domain`, named `subdomain` below it,
/// at `content` (ttl 600).
EditCall editCall(std::string_view domain, std::string_view recordId, std::string_view subdomain,
                  const std::string& content, const std::string& apiSecret,
                  const std::string& apiKey);

/// POSTs `call` and reads its answer. Throws zonepoint::Failure on a transport error or a status
/// above 299.
Bytes sendEdit(Client& client, EditCall call);

/// Throws zonepoint::Failure ("edit of NAME refused: status STATUS: MESSAGE") when `answer`, read
/// as readEditStatus does, gives a status other than "SUCCESS".
void checkEditAnswer(std::string_view answer, std::string_view name);

}  // namespace provider
