// The address check: what it accepts is a canonical dotted quad taken from the answer.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "address.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  try {
    const std::string ip = zonepoint::checkAddress(answer);
    std::array<unsigned char, 4> bytes{};
    std::array<char, INET_ADDRSTRLEN> back{};
    if (inet_pton(AF_INET, ip.c_str(), bytes.data()) != 1) std::abort();
    if (inet_ntop(AF_INET, bytes.data(), back.data(), back.size()) == nullptr) std::abort();
    if (ip != back.data()) std::abort();  // no leading zeros, nothing extra
    if (answer.find(ip) == std::string::npos) std::abort();
  } catch (const zonepoint::Failure& failure) {
    if (std::string(failure.what()).size() > 400) std::abort();  // the excerpt stays short
  }
  return 0;
}
