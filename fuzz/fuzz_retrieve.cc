// Retrieve answers: decoding and the choice of stale records, with the table's promises checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "json.h"
#include "reconcile/stale.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto answer = zonepoint::decodeObject(bytes);
    const auto table = reconcile::selectStale(answer, "example.com", "203.0.113.7");
    std::set<std::string> names;
    for (const auto& entry : table) {
      if (!names.insert(entry.name).second) std::abort();  // one entry per name
      const auto subdomain = reconcile::subdomainOf(entry.name, "example.com");
      if (!subdomain || *subdomain != entry.subdomain) std::abort();
    }
  } catch (const zonepoint::Failure&) {
  }
  return 0;
}
