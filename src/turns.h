#pragma once

#include <cstddef>
#include <vector>

namespace zonepoint {

struct DomainEntry;

/// The turns of a run over `domains`: each the places of the entries worked through with one
/// retrieve, in the order of each turn's first entry. Every entry is a turn of its own, but the
/// entries of a domain (compared without regard to ASCII case) of which any gives "hostid6"
/// share the turn of the first of them.
std::vector<std::vector<size_t>> turnsOf(const std::vector<DomainEntry>& domains);

/// Throws Failure naming the later of two entries of a turn shared with a "hostid6" entry that
/// keep the records of one name (every name, for one that lists none) and type: both would edit
/// them, from what the one retrieve gave.
void checkSharedNames(const std::vector<DomainEntry>& domains);

}  // namespace zonepoint
