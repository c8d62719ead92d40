#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/calls.h"

namespace reconcile {

/// One entry of the stale-record table.
struct StaleRecord {
  std::string name;  // the record's full name
  std::string id;
  std::string subdomain;  // the edit's "name" member
};

/// The address records (type exactly "A") of a retrieve answer whose content differs from
/// `serverIp` byte for byte: one entry per full name, holding the id of the last such record,
/// in order of each name's first appearance. Throws zonepoint::Failure naming the member and
/// `domain` when "records" is not an array, a record is not an object, a member read is not a
/// string, or a stale record's name lies outside `domain`.
std::vector<StaleRecord> selectStale(const provider::RetrieveAnswer& answer,
                                     std::string_view domain, std::string_view serverIp);

/// The edit's "name" for a record called `fullName` in `domain`: "" for the apex, the part before
/// "." + domain for a name below it (compared without regard to ASCII case), or nothing when
/// the name is neither.
std::optional<std::string> subdomainOf(std::string_view fullName, std::string_view domain);

}  // namespace reconcile
