#include "reconcile/stale.h"

#include <unordered_map>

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

std::vector<StaleRecord> selectStale(const provider::RetrieveAnswer& answer,
                                     std::string_view domain, std::string_view serverIp) {
  const std::string where = "retrieve answer for " + std::string(domain);
  if (answer.recordsKind != provider::Kind::array) {
    throw zonepoint::Failure(where + ": member \"records\" is " + kindName(answer.recordsKind) +
                             ", not an array");
  }
  std::vector<StaleRecord> table;
  std::unordered_map<std::string_view, size_t> slot;  // full name -> index in table
  for (size_t i = 0; i < answer.records.size(); ++i) {
    const auto& record = answer.records[i];
    const std::string what = where + ": record " + std::to_string(i);
    if (record.kind != provider::Kind::object) {
      throw zonepoint::Failure(what + " is " + kindName(record.kind) + ", not an object");
    }
    const auto text = [&](const provider::Field& field, const char* name) -> const std::string& {
      if (field.kind == provider::Kind::string) return field.text;
      throw zonepoint::Failure(what + ": member \"" + name + "\" is " + kindName(field.kind) +
                               (field.kind == provider::Kind::missing ? "" : ", not a string"));
    };
    if (text(record.type, "type") != "A") continue;
    if (text(record.content, "content") == serverIp) continue;
    const std::string& name = text(record.name, "name");
    const std::string& id = text(record.id, "id");
    if (const auto [it, added] = slot.try_emplace(name, table.size()); !added) {
      table[it->second].id = id;
    } else {
      table.push_back({name, id, ""});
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
