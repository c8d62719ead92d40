#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

/// POSTs the retrieve call for `domain` and decodes the answer, which must be a JSON object.
/// Throws zonepoint::Failure on a transport error, a status above 299 or an undecodable answer.
nlohmann::json retrieve(Client& client, std::string_view domain, const std::string& apiSecret,
                        const std::string& apiKey);

}  // namespace provider
