#pragma once

#include <string>
#include <string_view>
#include <vector>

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

/// The JSON kind of a value, or that there is none.
enum class Kind : unsigned char { missing, null, boolean, number, string, binary, object, array };

/// "missing", or the kind's name as JSON error messages give it ("string", "number"...).
const char* kindName(Kind kind);

/// A member of a record as the answer gives it.
struct Field {
  Kind kind = Kind::missing;
  std::string text;  // the value, when kind is Kind::string
};

/// One element of the answer's "records" array: its JSON kind and, of an object, the members
/// the program reads (of a member given twice, the last).
struct AnswerRecord {
  Kind kind = Kind::object;
  Field type;
  Field content;
  Field name;
  Field id;
};

/// What the program reads of a retrieve answer.
struct RetrieveAnswer {
  Kind recordsKind = Kind::missing;  // the kind of its "records" member
  std::vector<AnswerRecord> records;
};

/// Decodes a retrieve answer, which must be one JSON object (or null), fully syntax-checked,
/// reading only "records" and the four members of each record, without building the document
/// (so that nesting costs no memory either).
/// Throws zonepoint::Failure with the reader's error.
RetrieveAnswer decodeRetrieveAnswer(std::string_view bytes);

/// POSTs the retrieve call for `domain` and decodes the answer. Throws zonepoint::Failure on a
/// transport error, a status above 299 or an undecodable answer.
RetrieveAnswer retrieve(Client& client, std::string_view domain, const std::string& apiSecret,
                        const std::string& apiKey);

}  // namespace provider
