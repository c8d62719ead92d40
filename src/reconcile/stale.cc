#include "reconcile/stale.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "report.h"
#include "shown.h"
#include "text.h"

namespace reconcile {
std::optional<std::string> subdomainOf(std::string_view fullName, std::string_view domain) {
  if (zonepoint::equalNoCase(fullName, domain)) return std::string();
  if (fullName.size() > domain.size() + 1) {
    const size_t dot = fullName.size() - domain.size() - 1;
    if (fullName[dot] == '.' && zonepoint::equalNoCase(fullName.substr(dot + 1), domain)) {
      return std::string(fullName.substr(0, dot));
    }
  }
  return std::nullopt;
}

StaleRecord StaleTable::operator[](size_t i) const {
  const Entry& e = entries_[i];
  const std::string_view text = text_;
  return {text.substr(e.name, e.nameSize), text.substr(e.id, e.idSize),
          text.substr(e.name, e.subdomainSize), text.substr(e.content, e.contentSize)};
}

StaleSelector::StaleSelector(std::string_view domain, std::string_view serverIp)
    : domain_(domain), serverIp_(serverIp) {}

std::string StaleSelector::where() const { return "retrieve answer for " + domain_; }

void StaleSelector::restart() {
  error_.reset();
  table_.text_.clear();
  table_.entries_.clear();
}

void StaleSelector::member(provider::Member member, zonepoint::Kind kind, std::string& text) {
  using provider::Member;
  using zonepoint::Kind;
  if (error_) return;
  const bool isString = kind == Kind::string;
  switch (member) {
    case Member::type:
      current_.type = kind;
      current_.typeIsA = isString && text == "A";
      break;
    case Member::content:
      current_.content = kind;
      current_.contentIsIp = isString && text == serverIp_;
      if (isString) current_.contentText.swap(text);
      break;
    case Member::name:
      current_.name = kind;
      if (isString) current_.nameText.swap(text);
      break;
    case Member::id:
      current_.id = kind;
      if (isString) current_.idText.swap(text);
      break;
  }
}

void StaleSelector::element(size_t index, zonepoint::Kind kind) {
  if (!error_) take(index, kind);
  Current& c = current_;
  c.type = c.content = c.name = c.id = zonepoint::Kind::missing;
  c.typeIsA = c.contentIsIp = false;
  // The buffers serve the next record, unless a huge value made them huge.
  for (std::string* text : {&c.nameText, &c.idText, &c.contentText}) {
    provider::dropIfLarge(*text);
    text->clear();
  }
}

void StaleSelector::take(size_t index, zonepoint::Kind kind) {
  using zonepoint::Kind;
  const Current& record = current_;
  const auto what = [&] { return where() + ": record " + std::to_string(index); };
  if (kind != Kind::object) {
    error_ = what() + " is " + kindName(kind) + ", not an object";
    return;
  }
  const auto isText = [&](Kind member, const char* name) {
    if (member == Kind::string) return true;
    error_ = what() + ": member \"" + name + "\" is " + kindName(member) +
             (member == Kind::missing ? "" : ", not a string");
    return false;
  };
  if (!isText(record.type, "type") || !record.typeIsA) return;
  if (!isText(record.content, "content") || record.contentIsIp) return;
  if (!isText(record.name, "name") || !isText(record.id, "id")) return;
  auto& text = table_.text_;
  // The table's offsets are 32-bit; answers are capped far below 4 GiB, and this holds only
  // what the answer itself held.
  if (record.nameText.size() + record.idText.size() + record.contentText.size() >
      std::numeric_limits<uint32_t>::max() - text.size()) {
    error_ = where() + ": too many records to choose from";
    return;
  }
  StaleTable::Entry entry{};
  entry.name = static_cast<uint32_t>(text.size());
  entry.nameSize = static_cast<uint32_t>(record.nameText.size());
  text += record.nameText;
  entry.id = static_cast<uint32_t>(text.size());
  entry.idSize = static_cast<uint32_t>(record.idText.size());
  text += record.idText;
  entry.content = static_cast<uint32_t>(text.size());
  entry.contentSize = static_cast<uint32_t>(record.contentText.size());
  text += record.contentText;
  table_.entries_.push_back(entry);
}

StaleTable StaleSelector::finish(zonepoint::Kind recordsKind) && {
  if (recordsKind != zonepoint::Kind::array) {
    throw zonepoint::Failure(where() + ": member \"records\" is " + kindName(recordsKind) +
                             ", not an array");
  }
  if (error_) throw zonepoint::Failure(*error_);
  StaleTable table = std::move(table_);
  auto& entries = table.entries_;
  const std::string_view text = table.text_;
  const auto nameOf = [&](uint32_t i) { return text.substr(entries[i].name, entries[i].nameSize); };
  // One entry per name: the first place, the last id. Sorting keeps the memory at one index per
  // record where a map would cost several times the names.
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return nameOf(a) < nameOf(b); });
  std::vector<bool> keep(entries.size(), false);
  for (size_t from = 0; from < order.size();) {
    size_t to = from + 1;
    while (to < order.size() && nameOf(order[to]) == nameOf(order[from])) ++to;
    auto& first = entries[order[from]];
    const auto& last = entries[order[to - 1]];
    first.id = last.id;
    first.idSize = last.idSize;
    first.content = last.content;
    first.contentSize = last.contentSize;
    keep[order[from]] = true;
    from = to;
  }
  order = {};
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) entries[kept++] = entries[i];
  }
  entries.resize(kept);
  for (auto& entry : entries) {
    const std::string_view name = text.substr(entry.name, entry.nameSize);
    const auto subdomain = subdomainOf(name, domain_);
    if (!subdomain) {
      throw zonepoint::Failure(where() + ": record " + zonepoint::shown(name) + " (id " +
                               zonepoint::shown(text.substr(entry.id, entry.idSize)) +
                               ") is not in the domain " + domain_);
    }
    entry.subdomainSize = static_cast<uint32_t>(subdomain->size());
  }
  return table;
}

StaleTable selectStale(std::string_view answer, std::string_view domain,
                       std::string_view serverIp) {
  StaleSelector selector(domain, serverIp);
  const zonepoint::Kind recordsKind = provider::readRecords(answer, selector);
  return std::move(selector).finish(recordsKind);
}

}  // namespace reconcile
