// Object elements of "domains" and the choice they make: any bytes either give an entry that
// keeps its promises or one `.env: ` line naming the element, and the records chosen from a
// retrieve answer (after a NUL, or a zone of every kind) are only of the names and types asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config.h"
#include "reconcile/stale.h"
#include "report.h"
#include "run.h"
#include "text.h"

namespace {

// Record 5 already holds the IPv4 address that checkChoice asks for, under a name in mixed case;
// record 6 is of a type no entry can want. A null prio and absent members vary the shape.
constexpr std::string_view kZone =
    R"({"records":[{"id":"1","name":"example.com","type":"A","content":"1.1.1.1","ttl":"600",)"
    R"("prio":"0","notes":""},{"id":"2","name":"home.example.com","type":"AAAA","content":"::1",)"
    R"("ttl":"3600","prio":null},{"id":"3","name":"*.example.com","type":"A","content":"9",)"
    R"("ttl":"600","notes":"n"},{"id":"4","name":"a.b.example.com","type":"AAAA",)"
    R"("content":"2A01:4F8::7","ttl":"600"},{"id":"5","name":"Home.example.com","type":"A",)"
    R"("content":"203.0.113.7","ttl":"900"},{"id":"6","name":"mail.example.com","type":"CNAME",)"
    R"("content":"x","ttl":"600"}]})";

// Aborts instead of throwing, so no handler for Failure can swallow a broken promise and the
// fuzzer sees a crash.
void check(bool promise) {
  if (!promise) std::abort();
}

void checkEntry(const zonepoint::DomainEntry& entry) {
  check(entry.wantsA || entry.wantsAAAA);
  if (entry.ttl) {
    // Digits are checked before the conversion, because std::stoll would also take a sign or
    // leading spaces and stop quietly at trailing text.
    check(!entry.ttl->empty() && entry.ttl->find_first_not_of("0123456789") == std::string::npos);
    const long long seconds = std::stoll(*entry.ttl);
    check(seconds >= zonepoint::kMinTtl && seconds <= zonepoint::kMaxTtl);
  }
  if (!entry.names) return;
  std::set<std::string> seen;
  for (const std::string& name : *entry.names) {
    check(seen.insert(zonepoint::asciiLower(name)).second);
    // An empty name is allowed, though just once as the set above shows; front() and back() have
    // no meaning on it.
    if (name.empty()) continue;
    check(name.front() != '.' && name.back() != '.' && name.find("..") == std::string::npos);
  }
}

void checkChoice(const zonepoint::DomainEntry& entry, std::string_view answer) {
  const reconcile::Target target = zonepoint::targetOf(entry, "203.0.113.7", "2a01:4f8::7");
  std::set<std::string> names;
  if (entry.names) {
    for (const std::string& name : *entry.names) names.insert(zonepoint::asciiLower(name));
  }
  try {
    const reconcile::StaleTable table = reconcile::selectStale(answer, entry.domain, target);
    for (size_t i = 0; i < table.size(); ++i) {
      const reconcile::StaleRecord record = table[i];
      // Must come first: past it the type is A or AAAA and wanted by the entry, which the choice
      // of address in the last check relies on.
      check(record.type == "AAAA" ? entry.wantsAAAA : record.type == "A" && entry.wantsA);
      if (entry.ttl) check(record.ttl == *entry.ttl);
      if (entry.names) check(names.contains(zonepoint::asciiLower(record.subdomain)));
      // A record that already holds the wanted address is not stale, even when its TTL differs:
      // record 5 of kZone, at 900, must stay out for an entry asking 600.
      check(record.content != (record.type == "A" ? *target.ipv4 : *target.ipv6));
    }
  } catch (const zonepoint::Failure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = bytes.find('\0');
  const std::string_view element = bytes.substr(0, cut);
  // Without a NUL, cut is npos and cut + 1 would wrap to 0, giving the element again as the
  // answer; hence the test. An input that ends in its NUL gives an empty answer, not kZone.
  const std::string_view answer = cut == std::string_view::npos ? kZone : bytes.substr(cut + 1);
  // The element goes in unescaped, so the bytes may hold a comma and a second element, or close
  // the array early. That is why all resulting domains are checked, not one.
  const std::string env =
      R"({"apikey":"pk1_k","secretapikey":"sk1_s","domains":[)" + std::string(element) + "]}";
  try {
    const zonepoint::Config config = zonepoint::parseConfig(env);
    for (const zonepoint::DomainEntry& entry : config.domains) {
      if (entry.refusal) continue;
      checkEntry(entry);
      checkChoice(entry, answer);
    }
  } catch (const zonepoint::Failure& e) {
    const std::string_view message = e.what();
    // Of a well-formed .env, an object's fault is one line that names its element.
    if (message.find("element ") != std::string_view::npos &&
        message.find(" of \"domains\"") != std::string_view::npos) {
      check(message.starts_with(".env: element ") && message.find('\n') == std::string_view::npos);
    }
  }
  return 0;
}
