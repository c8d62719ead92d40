// Retrieve answers: the streaming choice of stale records, which drops every other record as it is
// read, must agree exactly with a plain reading of the whole document tree, table or failure
// message alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/reader.h"
#include "reconcile/stale.h"
#include "report.h"
#include "shown.h"

namespace {

constexpr std::string_view kDomain = "example.com";
constexpr std::string_view kIp = "203.0.113.7";

// Owns its strings, and subdomain stays empty until the second pass in reference() fills it.
struct Entry {
  std::string name, id, subdomain;
};

// The marks keep neighbouring fields apart: name "a" with id "bc" and name "ab" with id "c" would
// otherwise render alike.
std::string render(const std::vector<Entry>& table) {
  std::string out;
  for (const auto& r : table) out += r.name + '\1' + r.id + '\1' + r.subdomain + '\2';
  return out;
}

// Must write the same bytes as the overload above, in the same order, since the two tables are
// only compared as text.
std::string render(const reconcile::StaleTable& table) {
  std::string out;
  for (size_t i = 0; i < table.size(); ++i) {
    const reconcile::StaleRecord record = table[i];
    out.append(record.name)
        .append(1, '\1')
        .append(record.id)
        .append(1, '\1')
        .append(record.subdomain) += '\2';
  }
  return out;
}

// The reference reading: the whole document, member by member.
std::string reference(std::string_view bytes) {
  try {
    const auto doc = json::decodeObject(bytes);
    const std::string where = "retrieve answer for " + std::string(kDomain);
    const auto records = doc.find("records");
    if (records == doc.end() || !records->is_array()) {
      // The wording is part of what is compared, so a message changed in selectStale has to change
      // here too.
      throw zonepoint::Failure(
          where + ": member \"records\" is " +
          (records == doc.end() ? "missing" : std::string(records->type_name())) +
          ", not an array");
    }
    std::vector<Entry> table;
    // Name to index in table; an index stays good when push_back moves the entries.
    std::unordered_map<std::string, size_t> slot;
    for (size_t i = 0; i < records->size(); ++i) {
      const auto& record = (*records)[i];
      const std::string what = where + ": record " + std::to_string(i);
      if (!record.is_object())
        throw zonepoint::Failure(what + " is " + record.type_name() + ", not an object");
      // The order of these reads decides which failure is reported first. A record of another type
      // is skipped before its content is looked at, and one already at kIp before its name and id
      // are.
      if (json::memberText(record, "type", what) != "A") continue;
      if (json::memberText(record, "content", what) == kIp) continue;
      std::string name = json::memberText(record, "name", what);
      std::string id = json::memberText(record, "id", what);
      // A repeated name keeps its first place but takes the last id: a/1, b/2, a/3 gives a/3, b/2.
      if (const auto [it, added] = slot.try_emplace(name, table.size()); !added) {
        table[it->second].id = id;
      } else {
        table.push_back({name, id, ""});
      }
    }
    // Runs after the whole array is read, so a malformed later record is reported ahead of an
    // earlier name outside the domain.
    for (auto& entry : table) {
      const auto sub = reconcile::subdomainOf(entry.name, kDomain);
      if (!sub) {
        throw zonepoint::Failure(where + ": record " + zonepoint::shown(entry.name) + " (id " +
                                 zonepoint::shown(entry.id) + ") is not in the domain " +
                                 std::string(kDomain));
      }
      entry.subdomain = *sub;
    }
    return "table " + render(table);
  } catch (const zonepoint::Failure& e) {
    return std::string("failure ") + e.what();
  }
}

std::string streamed(std::string_view bytes) {
  try {
    // The prefix keeps a table from ever equalling a failure message.
    return "table " + render(reconcile::selectStale(bytes, kDomain, kIp));
  } catch (const zonepoint::Failure& e) {
    return std::string("failure ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Aborting is what makes the fuzzer record the input as a crash.
  if (reference(bytes) != streamed(bytes)) std::abort();
  return 0;
}
