/*
 * Names an address source for lines and reports by visiting its variant; an alternative without an
 * overload here does not compile.
 */
#include "address_source.h"

namespace zonepoint {

std::string sourceName(const AddressSource& source) {
  struct Name {
    std::string operator()(const http::Url& url) const { return url.origin(); }
    std::string operator()(const InterfaceSource& interface) const {
      return "interface " + interface.name;
    }
    std::string operator()(const RouterSource& /*router*/) const { return "router over UPnP"; }
  };
  return std::visit(Name{}, source);
}

}  // namespace zonepoint
