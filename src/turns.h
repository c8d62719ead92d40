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

/// Throws Failure naming the later entry of a turn shared with a "hostid6" entry whose AAAA
/// records of a name (all its names, when it lists none) another entry of that turn keeps too:
/// each would set them to an address of its own.
void checkSharedNames(const std::vector<DomainEntry>& domains);

}  // namespace zonepoint
