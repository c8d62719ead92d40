/*
 * Passes each address that was given through its own family's checker; an absent one stays absent,
 * unchecked.
 */
#include "given.h"

#include "address.h"

namespace zonepoint {

GivenAddresses checkGiven(const GivenAddresses& given) {
  GivenAddresses checked;
  if (given.ipv4) checked.ipv4 = checkAddress(*given.ipv4, {}, "--address was given");
  if (given.ipv6) checked.ipv6 = checkAddress6(*given.ipv6, {}, "--address6 was given");
  return checked;
}

}  // namespace zonepoint
