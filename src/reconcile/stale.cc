/*
 * Picks out of a retrieve answer the records whose address has to change, and returns them as a
 * compact table. `porkbun::readRecords` feeds a StaleSelector: `member` collects the values of one
 * record in `current_`, and `element` closes the record, letting `take` check it and append it to
 * the table if stale. A bad record is stored in `error_` rather than thrown at once, since a later
 * "records" voids it through `restart`. `finish` comes last: it throws what was stored, checks
 * that the listed names have their records, merges repeated names and gives the table away.
 */
#include "reconcile/stale.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include "porkbun/calls.h"
#include "report.h"
#include "shown.h"
#include "text.h"

namespace reconcile {
std::optional<std::string> subdomainOf(std::string_view fullName, std::string_view domain) {
  if (zonepoint::equalNoCase(fullName, domain)) return std::string();
  // The name must be longer than "." + domain, so that a bare ".example.com" is refused and the
  // subtraction below cannot wrap around. For "home.example.com" in "example.com" the dot is
  // looked for at 16 - 11 - 1 = 4.
  if (fullName.size() > domain.size() + 1) {
    const size_t dot = fullName.size() - domain.size() - 1;
    if (fullName[dot] == '.' && zonepoint::equalNoCase(fullName.substr(dot + 1), domain)) {
      // The part before the dot keeps the case it was given in: "Home.Example.Com" yields "Home".
      return std::string(fullName.substr(0, dot));
    }
  }
  return std::nullopt;
}

// `names` stays absent, which means all names, and `keepsRecord` stays false, so "prio" and
// "notes" are neither read nor checked.
Target plainTarget(std::string_view serverIp) {
  Target target;
  target.ipv4 = std::string(serverIp);
  target.ttl = porkbun::kDefaultTtl;
  return target;
}

// The views point into this table's `text_` and `ttl_`, so they must not outlive the table or be
// used after it is moved. `i` must be below `size()`. The subdomain has no text of its own: it is
// the front of the name, 4 of the 10 bytes of "home.x.com".
StaleRecord StaleTable::operator[](size_t i) const {
  const Entry& e = entries_[i];
  const std::string_view text = text_;
  StaleRecord record{text.substr(e.name, e.nameSize),
                     text.substr(e.id, e.idSize),
                     text.substr(e.name, e.subdomainSize),
                     text.substr(e.content, e.contentSize),
                     e.isAAAA ? "AAAA" : "A",
                     ttl_ ? std::string_view(*ttl_) : text.substr(e.ttl, e.ttlSize),
                     std::nullopt,
                     std::nullopt};
  if (e.hasPrio) record.prio = text.substr(e.prio, e.prioSize);
  if (e.hasNotes) record.notes = text.substr(e.notes, e.notesSize);
  return record;
}

StaleSelector::StaleSelector(std::string_view domain, std::string_view serverIp)
    : StaleSelector(domain, plainTarget(serverIp)) {}

StaleSelector::StaleSelector(std::string_view domain, Target target)
    : domain_(domain), target_(std::move(target)) {
  if (target_.ipv6) ipv6_ = zonepoint::parseIpv6(*target_.ipv6);
  if (target_.names) {
    const auto& names = *target_.names;
    listed_.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      Listed name;
      name.key = zonepoint::asciiLower(names[i]);
      name.place = i;
      listed_.push_back(std::move(name));
    }
    // Sorted for the binary search in `listed`; `place` remembers the position in the target's
    // list, which `checkListed` needs for its order.
    std::ranges::sort(listed_, {}, &Listed::key);
  }
  // Set once here and left alone by `restart`, because it comes from the target and not from the
  // answer.
  table_.ttl_ = target_.ttl;
}

std::string StaleSelector::where() const { return "retrieve answer for " + domain_; }

// Gives null for a name outside the domain as well as for one not in the list, so `take` passes
// over both alike. The key is lowered in the same way as the list's, and the exact test after
// `lower_bound` turns away a mere neighbour.
StaleSelector::Listed* StaleSelector::listed(std::string_view fullName) {
  const auto relative = subdomainOf(fullName, domain_);
  if (!relative) return nullptr;
  const std::string key = zonepoint::asciiLower(*relative);
  const auto it = std::ranges::lower_bound(listed_, key, {}, &Listed::key);
  return it != listed_.end() && it->key == key ? &*it : nullptr;
}

// Runs before the content is compared, so a record that is up to date counts as present too. An A
// record lands in `others` when the target has no IPv4 address, and likewise an AAAA record
// without an IPv6 address.
void StaleSelector::note(Listed& name, const std::string& type, bool isA, bool isAAAA) const {
  // Enough of the other types to name them; a zone may hold any number of records of a name.
  constexpr size_t kOthersKept = 4;
  constexpr size_t kTypeShown = 16;
  if (isA && target_.ipv4) {
    name.hasA = true;
  } else if (isAAAA && target_.ipv6) {
    name.hasAAAA = true;
  } else if (name.others.size() < kOthersKept) {
    std::string shortType(zonepoint::cutAt(type, kTypeShown));
    // Compared after the cut, so two long types with the same shortened form are named once.
    if (std::ranges::find(name.others, shortType) == name.others.end()) {
      name.others.push_back(std::move(shortType));
    }
  }
}

// Needs `target_.names` to be set. The first gap throws, going by the target's own order of names
// and, within a name, A before AAAA.
void StaleSelector::checkListed() const {
  const auto& names = *target_.names;
  std::vector<const Listed*> byPlace(listed_.size());
  // Undoes the sort: the places are 0 to n - 1, each used once, so no slot stays null.
  for (const Listed& name : listed_) byPlace[name.place] = &name;
  for (const Listed* name : byPlace) {
    for (const auto& [wanted, has, type] :
         {std::tuple{target_.ipv4.has_value(), name->hasA, "A"},
          std::tuple{target_.ipv6.has_value(), name->hasAAAA, "AAAA"}}) {
      if (!wanted || has) continue;
      const std::string& relative = names[name->place];
      std::string message =
          zonepoint::shown(relative.empty() ? domain_ : relative + "." + domain_) + " has no " +
          type + " record";
      if (!name->others.empty()) {
        message += " (it holds ";
        for (size_t i = 0; i < name->others.size(); ++i) {
          message += (i == 0 ? "" : ", ") + zonepoint::shown(name->others[i]);
        }
        message += ")";
      }
      throw zonepoint::Failure(message + ": create it at Porkbun or take \"" + type +
                               "\" out of \"types\"");
    }
  }
}

// Forgets what an earlier "records" left behind, including a stored error, but keeps the list's
// keys and places, which belong to the target.
void StaleSelector::restart() {
  error_.reset();
  table_.text_.clear();
  table_.entries_.clear();
  for (Listed& name : listed_) {
    name.hasA = name.hasAAAA = false;
    name.others.clear();
  }
}

// "prio" and "notes" matter only when the edits send them back, "ttl" only when the edits send the
// record's own.
bool StaleSelector::reads(porkbun::Member member) const {
  using porkbun::Member;
  // Has to agree with `take`: a member not read stays `missing`, so `take` must not demand it
  // under the same target.
  if (member == Member::prio || member == Member::notes) return target_.keepsRecord;
  if (member == Member::ttl) return !target_.ttl;
  return true;
}

void StaleSelector::member(porkbun::Member member, json::Kind kind, std::string& text) {
  using json::Kind;
  using porkbun::Member;
  if (error_) return;
  const bool isString = kind == Kind::string;
  const auto keep = [&](Kind& slot, std::string& buffer) {
    slot = kind;
    // Swapping avoids a copy and leaves the buffer's former text with the caller. For a value that
    // is not a string the old text stays in the buffer, so the kind has to be checked before the
    // text is used.
    if (isString) buffer.swap(text);
  };
  switch (member) {
    case Member::type:
      keep(current_.type, current_.typeText);
      break;
    case Member::content:
      // Both comparisons come before `keep`, which swaps `text` away. They are set anew for a
      // repeated "content", so the last value decides.
      current_.contentIsIp = isString && target_.ipv4 && text == *target_.ipv4;
      // `ipv6_` is tested first because two absent addresses compare equal: without it, a content
      // that does not parse could pass for the wanted address.
      current_.contentIsIp6 = isString && ipv6_ && zonepoint::parseIpv6(text) == ipv6_;
      keep(current_.content, current_.contentText);
      break;
    case Member::name:
      keep(current_.name, current_.nameText);
      break;
    case Member::id:
      keep(current_.id, current_.idText);
      break;
    case Member::prio:
      keep(current_.prio, current_.prioText);
      break;
    case Member::notes:
      keep(current_.notes, current_.notesText);
      break;
    case Member::ttl:
      keep(current_.ttl, current_.ttlText);
      break;
  }
}

void StaleSelector::element(size_t index, json::Kind kind) {
  // `take` reads `current_`, so it has to run before the reset below. The reset is done after an
  // error too, so nothing leaks into the next record.
  if (!error_) take(index, kind);
  Current& c = current_;
  c.type = c.content = c.name = c.id = c.prio = c.notes = c.ttl = json::Kind::missing;
  c.contentIsIp = c.contentIsIp6 = false;
  // The buffers serve the next record, unless a huge value made them huge.
  for (std::string* text : {&c.typeText, &c.nameText, &c.idText, &c.contentText, &c.prioText,
                            &c.notesText, &c.ttlText}) {
    porkbun::dropIfLarge(*text);
    text->clear();
  }
}

// The order of the checks decides which fault is reported and which are never looked at. A record
// of another type needs only a text "type", and one that is already current leaves before its id,
// prio, notes or ttl is judged.
void StaleSelector::take(size_t index, json::Kind kind) {
  using json::Kind;
  Current& record = current_;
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
  // Sent back as they are when present; null and missing alike leave them out.
  const auto isTextOrNone = [&](Kind member, const char* name) {
    return member == Kind::missing || member == Kind::null || isText(member, name);
  };
  if (!isText(record.type, "type")) return;
  const bool isA = record.typeText == "A";
  const bool isAAAA = record.typeText == "AAAA";
  Listed* name = nullptr;
  // Noted ahead of the type filter, so that `checkListed` can say which other types a name holds.
  if (target_.names && record.name == Kind::string) {
    name = listed(record.nameText);
    if (name != nullptr) note(*name, record.typeText, isA, isAAAA);
  }
  if (!(isA && target_.ipv4) && !(isAAAA && target_.ipv6)) return;
  // With a name list, a wanted type needs a text name to be matched at all; a text name that is
  // not listed drops the record without an error.
  if (target_.names && (!isText(record.name, "name") || name == nullptr)) return;
  if (!isText(record.content, "content") || (isA ? record.contentIsIp : record.contentIsIp6)) {
    return;
  }
  if (!isText(record.name, "name") || !isText(record.id, "id")) return;
  if (target_.keepsRecord &&
      (!isTextOrNone(record.prio, "prio") || !isTextOrNone(record.notes, "notes"))) {
    return;
  }
  if (!target_.ttl && !isText(record.ttl, "ttl")) return;
  const bool hasPrio = target_.keepsRecord && record.prio == Kind::string;
  const bool hasNotes = target_.keepsRecord && record.notes == Kind::string;
  const bool ownTtl = !target_.ttl;
  auto& text = table_.text_;
  // The table's offsets are 32-bit; answers are capped far below 4 GiB, and this holds only
  // what the answer itself held.
  const size_t adding = record.nameText.size() + record.idText.size() + record.contentText.size() +
                        (hasPrio ? record.prioText.size() : 0) +
                        (hasNotes ? record.notesText.size() : 0) +
                        (ownTtl ? record.ttlText.size() : 0);
  // Written as a subtraction because a sum could overflow. It cannot wrap, since this same check
  // keeps `text` within 32 bits.
  if (adding > std::numeric_limits<uint32_t>::max() - text.size()) {
    error_ = where() + ": too many records to choose from";
    return;
  }
  const auto append = [&](const std::string& value, uint32_t& at, uint32_t& size) {
    // The offset is taken before the text grows, so it marks where the value begins.
    at = static_cast<uint32_t>(text.size());
    size = static_cast<uint32_t>(value.size());
    text += value;
  };
  StaleTable::Entry entry{};
  append(record.nameText, entry.name, entry.nameSize);
  append(record.idText, entry.id, entry.idSize);
  append(record.contentText, entry.content, entry.contentSize);
  if (hasPrio) append(record.prioText, entry.prio, entry.prioSize);
  if (hasNotes) append(record.notesText, entry.notes, entry.notesSize);
  if (ownTtl) append(record.ttlText, entry.ttl, entry.ttlSize);
  // One flag is enough: only A and AAAA records get this far.
  entry.isAAAA = isAAAA;
  entry.hasPrio = hasPrio;
  entry.hasNotes = hasNotes;
  table_.entries_.push_back(entry);
}

// Moves the table out, so it can be called once. The stored error goes before the missing names,
// and both before a name outside the domain.
StaleTable StaleSelector::finish(json::Kind recordsKind) && {
  if (recordsKind != json::Kind::array) {
    throw zonepoint::Failure(where() + ": member \"records\" is " + kindName(recordsKind) +
                             ", not an array");
  }
  if (error_) throw zonepoint::Failure(*error_);
  if (target_.names) checkListed();
  StaleTable table = std::move(table_);
  auto& entries = table.entries_;
  // Taken after the move, because a short string may change its address when moved.
  const std::string_view text = table.text_;
  // A record is known by its name and its type.
  const auto keyOf = [&](uint32_t i) {
    return std::pair(text.substr(entries[i].name, entries[i].nameSize), entries[i].isAAAA);
  };
  // One entry per name and type: the first place, the last record. Sorting keeps the memory at
  // one index per record where a map would cost several times the names.
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps equal keys in answer order, so a run begins with the first record of a name
  // and ends with the last. For z, a, z the order is 1, 0, 2: entry 0 takes over the values of
  // entry 2 and stays ahead of a.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return keyOf(a) < keyOf(b); });
  std::vector<bool> keep(entries.size(), false);
  for (size_t from = 0; from < order.size();) {
    // Names are compared byte for byte here, so "home.x.com" and "HOME.x.com" remain two entries.
    size_t to = from + 1;
    while (to < order.size() && keyOf(order[to]) == keyOf(order[from])) ++to;
    auto& first = entries[order[from]];
    const auto& last = entries[order[to - 1]];
    const uint32_t name = first.name;
    const uint32_t nameSize = first.nameSize;
    first = last;
    first.name = name;
    first.nameSize = nameSize;
    keep[order[from]] = true;
    from = to;
  }
  order = {};
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // `kept` never passes `i`, so closing the gaps in place overwrites no entry still to be read.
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
    // The length alone is enough, as the subdomain is the front of the name.
    entry.subdomainSize = static_cast<uint32_t>(subdomain->size());
  }
  return table;
}

StaleTable selectStale(std::string_view answer, std::string_view domain,
                       std::string_view serverIp) {
  return selectStale(answer, domain, plainTarget(serverIp));
}

StaleTable selectStale(std::string_view answer, std::string_view domain, Target target) {
  StaleSelector selector(domain, std::move(target));
  // Throws on an answer it cannot parse, which therefore wins over any bad record the selector has
  // stored.
  const json::Kind recordsKind = porkbun::readRecords(answer, selector);
  return std::move(selector).finish(recordsKind);
}

}  // namespace reconcile
