#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/answers.h"

namespace reconcile {

/// One entry of the stale-record table, pointing into the table that holds it.
struct StaleRecord {
  std::string_view name;  // the record's full name
  std::string_view id;
  std::string_view subdomain;  // the edit's "name" member
  std::string_view content;    // what the record holds now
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
  };
  std::string text_;
  std::vector<Entry> entries_;
};

/// Chooses the stale records of a retrieve answer as it is read: the address records (type
/// exactly "A") whose content differs from `serverIp` byte for byte. Every other record is
/// checked and dropped at once.
class StaleSelector final : public provider::RecordSink {
 public:
  StaleSelector(std::string_view domain, std::string_view serverIp);

  void restart() override;
  void member(provider::Member member, zonepoint::Kind kind, std::string& text) override;
  void element(size_t index, zonepoint::Kind kind) override;

  /// The table, once the whole answer has been read and "records" was of `recordsKind`. Throws
  /// zonepoint::Failure naming the member and the domain when "records" is not an array, a
  /// record is not an object, a member read is not a string (the first such record counts), or
  /// a stale record's name lies outside the domain.
  StaleTable finish(zonepoint::Kind recordsKind) &&;

 private:
  struct Current {  // what is known of the record being read
    zonepoint::Kind type = zonepoint::Kind::missing;
    zonepoint::Kind content = zonepoint::Kind::missing;
    zonepoint::Kind name = zonepoint::Kind::missing;
    zonepoint::Kind id = zonepoint::Kind::missing;
    bool typeIsA = false;
    bool contentIsIp = false;
    std::string nameText;
    std::string idText;
    std::string contentText;
  };
  std::string where() const;
  void take(size_t index, zonepoint::Kind kind);  // checks the record read, keeps it if stale

  std::string domain_;
  std::string serverIp_;
  Current current_;
  std::optional<std::string> error_;  // the first bad record of the last "records"
  StaleTable table_;                  // every stale record so far, names repeated
};

/// Reads `answer` with a StaleSelector: the stale-record table of a whole retrieve answer.
/// Throws zonepoint::Failure as provider::readRecords and StaleSelector::finish do.
StaleTable selectStale(std::string_view answer, std::string_view domain, std::string_view serverIp);

/// The edit's "name" for a record called `fullName` in `domain`: "" for the apex, the part before
/// "." + domain for a name below it (compared without regard to ASCII case), or nothing when
/// the name is neither.
std::optional<std::string> subdomainOf(std::string_view fullName, std::string_view domain);

}  // namespace reconcile
