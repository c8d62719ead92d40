#include "reconcile/stale.h"

#include <unordered_map>

#include "json.h"
#include "report.h"

namespace reconcile {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> subdomainOf(std::string_view fullName, std::string_view domain) {
  if (equalNoCase(fullName, domain)) return std::string();
  if (fullName.size() > domain.size() + 1) {
    const size_t dot = fullName.size() - domain.size() - 1;
    if (fullName[dot] == '.' && equalNoCase(fullName.substr(dot + 1), domain)) {
      return std::string(fullName.substr(0, dot));
    }
  }
  return std::nullopt;
}

std::vector<StaleRecord> selectStale(const nlohmann::json& answer, std::string_view domain,
                                     std::string_view serverIp) {
  const std::string where = "retrieve answer for " + std::string(domain);
  const auto records = answer.find("records");
  if (records == answer.end() || !records->is_array()) {
    throw zonepoint::Failure(where + ": member \"records\" is " +
                             (records == answer.end() ? "missing" : std::string(records->type_name())) +
                             ", not an array");
  }
  std::vector<StaleRecord> table;
  std::unordered_map<std::string, size_t> slot;  // full name -> index in table
  for (size_t i = 0; i < records->size(); ++i) {
    const auto& record = (*records)[i];
    const std::string what = where + ": record " + std::to_string(i);
    if (!record.is_object()) {
      throw zonepoint::Failure(what + " is " + record.type_name() + ", not an object");
    }
    if (zonepoint::memberText(record, "type", what) != "A") continue;
    if (zonepoint::memberText(record, "content", what) == serverIp) continue;
    std::string name = zonepoint::memberText(record, "name", what);
    std::string id = zonepoint::memberText(record, "id", what);
    if (const auto [it, added] = slot.try_emplace(name, table.size()); !added) {
      table[it->second].id = std::move(id);
    } else {
      table.push_back({std::move(name), std::move(id), ""});
    }
  }
  for (auto& entry : table) {
    auto subdomain = subdomainOf(entry.name, domain);
    if (!subdomain) {
      throw zonepoint::Failure(where + ": record " + entry.name + " (id " + entry.id +
                               ") is not in the domain " + std::string(domain));
    }
    entry.subdomain = std::move(*subdomain);
  }
  return table;
}

}  // namespace reconcile
