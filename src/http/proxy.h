#pragma once

#include <string>
#include <string_view>

#include "environment.h"

namespace http {

/// The proxy URL for a request to the https URL `url` as HTTPS_PROXY and NO_PROXY (upper case
/// first, then lower case) ask, or "" for a direct connection (and for any other scheme). localhost
/// and loopback addresses are never proxied; "*" in NO_PROXY turns the proxy off. A proxy named
/// without a scheme is taken as http://.
std::string proxyFor(const zonepoint::Environment& env, std::string_view url);

}  // namespace http
