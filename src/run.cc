#include "run.h"

#include <string>

#include "address.h"
#include "config.h"
#include "environment.h"
#include "file.h"
#include "output.h"
#include "provider/exchange.h"
#include "provider/libraries.h"
#include "reconcile/sync.h"
#include "report.h"
#include "version.h"

namespace zonepoint {

void run(Edits edits) {
  provider::checkTlsBackend();
  const FileContents file = readWholeFile(kConfigPath, kMaxConfigBytes);
  checkE(file.error);
  const Config config = parseConfig(file.data);

  provider::Client client(
      provider::ClientSettings{std::string("zonepoint/") + kVersion, captureEnvironment()});
  const std::string ip = checkAddress(provider::readBody(client.get(kAddressService)));
  printLine("SERVER IP: " + ip);

  for (size_t i = 0; i < config.domains.size(); ++i) {
    const std::string domain = domainAt(config, i);
    printLine("checking " + domain);
    reconcile::syncDns(client, domain, config.apiSecret, config.apiKey, ip, edits);
  }
}

}  // namespace zonepoint
