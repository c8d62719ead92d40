/*
 * Copies six proxy and certificate variables out of the process environment, keeping set-but-empty
 * ones as empty strings.
 */
#include "environment.h"

#include <cstdlib>

namespace zonepoint {

Environment captureEnvironment() {
  Environment env;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return env;
}

}  // namespace zonepoint
