// Configuration decoding: any bytes either give the three members or a Failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const zonepoint::Config config = zonepoint::parseConfig(bytes);
    for (size_t i = 0; i < config.domains.size(); ++i) {
      try {
        (void)zonepoint::domainAt(config, i);
      } catch (const zonepoint::Failure&) {
      }
    }
  } catch (const zonepoint::Failure&) {
  }
  return 0;
}
