#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "porkbun/answers.h"

namespace reconcile {

/// What one domain's records are brought to, and which of them are looked at.
struct Target {
  std::optional<std::string> ipv4;  // the A records' address, when they are kept current
  std::optional<std::string> ipv6;  // the AAAA records' address (RFC 5952), when they are
  std::optional<std::vector<std::string>> names;  // the relative names looked at; all when absent
  bool keepsRecord = false;        // edits send back the record's own "prio" and "notes"
  std::optional<std::string> ttl;  // the edits' ttl; none: the record's own
};

/// What a domain given by its plain name asks for: its every A record at `serverIp`, with the
/// provider's default ttl.
Target plainTarget(std::string_view serverIp);

/// One entry of the stale-record table, pointing into the table that holds it.
struct StaleRecord {
  std::string_view name;  // the record's full name
  std::string_view id;
  std::string_view subdomain;             // the edit's "name" member
  std::string_view content;               // what the record holds now
  std::string_view type;                  // "A" or "AAAA"
  std::string_view ttl;                   // what the edit sends
  std::optional<std::string_view> prio;   // the record's own, when kept and it has one
  std::optional<std::string_view> notes;  // likewise
};

/// The stale-record table: one entry per full name, in order of each name's first appearance,
/// holding the id of the last stale record of that name. Its texts live in one buffer, so that an
/// answer with many stale records costs little more than their names and ids.
class StaleTable {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  StaleRecord operator[](size_t i) const;

 private:
  friend class StaleSelector;
  struct Entry {
    uint32_t name, nameSize, id, idSize, content, contentSize;  // offsets into text_, sizes
    uint32_t subdomainSize;
    uint32_t prio, prioSize, notes, notesSize, ttl, ttlSize;
    bool isAAAA, hasPrio, hasNotes;
  };
  std::string text_;
  std::vector<Entry> entries_;
  std::optional<std::string> ttl_;  // every edit's ttl; none: each record's own
};

/// Chooses the stale records of a retrieve answer as it is read: the address records (type
/// exactly "A") whose content differs from the IPv4 address byte for byte, and the AAAA records
/// whose content is not the IPv6 address (compared as addresses), of the families and names the
/// target looks at. Every other record is checked and dropped at once.
class StaleSelector final : public porkbun::RecordSink {
 public:
  StaleSelector(std::string_view domain, std::string_view serverIp);
  StaleSelector(std::string_view domain, Target target);

  void restart() override;
  bool reads(porkbun::Member member) const override;
  void member(porkbun::Member member, json::Kind kind, std::string& text) override;
  void element(size_t index, json::Kind kind) override;

  /// The table, once the whole answer has been read and "records" was of `recordsKind`. Throws
  /// zonepoint::Failure naming the member and the domain when "records" is not an array, a
  /// record is not an object, a member read is not a string (the first such record counts), a
  /// listed name has no record of a type looked at, or a stale record's name lies outside the
  /// domain.
  StaleTable finish(json::Kind recordsKind) &&;

 private:
  struct Current {  // what is known of the record being read
    json::Kind type = json::Kind::missing;
    json::Kind content = json::Kind::missing;
    json::Kind name = json::Kind::missing;
    json::Kind id = json::Kind::missing;
    json::Kind prio = json::Kind::missing;
    json::Kind notes = json::Kind::missing;
    json::Kind ttl = json::Kind::missing;
    bool contentIsIp = false;   // the IPv4 address, byte for byte
    bool contentIsIp6 = false;  // the IPv6 address, in any text form
    std::string typeText;
    std::string nameText;
    std::string idText;
    std::string contentText;
    std::string prioText;
    std::string notesText;
    std::string ttlText;
  };
  // A name of the target's list and which types its records hold, in the answer read.
  struct Listed {
    std::string key;   // lower case, for the lookup
    size_t place = 0;  // in the list
    bool hasA = false;
    bool hasAAAA = false;
    std::vector<std::string> others;  // the other types it holds, a few, each cut short
  };
  std::string where() const;
  Listed* listed(std::string_view fullName);
  void note(Listed& name, const std::string& type, bool isA, bool isAAAA) const;
  void checkListed() const;
  void take(size_t index, json::Kind kind);  // checks the record read, keeps it if stale

  std::string domain_;
  Target target_;
  std::optional<zonepoint::Ipv6Bytes> ipv6_;
  std::vector<Listed> listed_;  // sorted by key
  Current current_;
  std::optional<std::string> error_;  // the first bad record of the last "records"
  StaleTable table_;                  // every stale record so far, names repeated
};

/// Reads `answer` with a StaleSelector: the stale-record table of a whole retrieve answer.
/// Throws zonepoint::Failure as porkbun::readRecords and StaleSelector::finish do.
StaleTable selectStale(std::string_view answer, std::string_view domain, std::string_view serverIp);
StaleTable selectStale(std::string_view answer, std::string_view domain, Target target);

/// The edit's "name" for a record called `fullName` in `domain`: "" for the apex, the part before
/// "." + domain for a name below it (compared without regard to ASCII case), or nothing when
/// the name is neither.
std::optional<std::string> subdomainOf(std::string_view fullName, std::string_view domain);

}  // namespace reconcile
