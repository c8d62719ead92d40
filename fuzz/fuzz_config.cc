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
    for (const zonepoint::DomainEntry& entry : config.domains) {
      try {
        zonepoint::checkE(entry.refusal);
      } catch (const zonepoint::Failure&) {
      }
    }
  } catch (const zonepoint::Failure&) {
  }
  return 0;
}
