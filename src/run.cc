#include "run.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "environment.h"
#include "file.h"
#include "json.h"
#include "output.h"
#include "provider/exchange.h"
#include "reconcile/sync.h"
#include "report.h"
#include "shown.h"
#include "text.h"
#include "version.h"

namespace zonepoint {
namespace {

// Ranges no machine can be reached at from the internet: a service that answers one of these is
// broken or lying, and every A record would be pointed at it.
struct Range {
  uint32_t net;
  int bits;
  const char* what;
};
constexpr Range kNotPublic[] = {
    {0x00000000, 8, "0.0.0.0/8, \"this network\""},
    {0x0A000000, 8, "10.0.0.0/8, private"},
    {0x64400000, 10, "100.64.0.0/10, carrier-grade NAT"},
    {0x7F000000, 8, "127.0.0.0/8, loopback"},
    {0xA9FE0000, 16, "169.254.0.0/16, link-local"},
    {0xAC100000, 12, "172.16.0.0/12, private"},
    {0xC0A80000, 16, "192.168.0.0/16, private"},
    {0xE0000000, 4, "224.0.0.0/4, multicast"},
    {0xF0000000, 4, "240.0.0.0/4, reserved"},
};

const Range* notPublic(const std::array<unsigned char, 4>& bytes) {
  const uint32_t ip = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                      (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  for (const Range& range : kNotPublic) {
    if ((ip >> (32 - range.bits)) == (range.net >> (32 - range.bits))) return &range;
  }
  return nullptr;
}

// What .env should look like, said when it does not begin as a JSON object.
std::string formatHint(std::string_view bytes) {
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trimmed(text);
  if (text.empty() || text.front() == '{') return "";
  const std::string_view firstLine = text.substr(0, text.find('\n'));
  return std::string(
             " (.env holds one JSON object, such as {\"apikey\": \"pk1_...\", "
             "\"secretapikey\": \"sk1_...\", \"domains\": [\"example.com\"]}") +
         (firstLine.find('=') != std::string_view::npos ? ", not KEY=value lines)" : ")");
}

// Keys the registrar never issues in that place: the sample's placeholders, and keys of the
// other kind (its API keys begin with "pk1_", its secret keys with "sk1_").
void checkKeys(const Config& config) {
  const auto placeholder = [](const std::string& value) {
    return value.find("REPLACE_WITH_YOUR") != std::string::npos;
  };
  for (const auto& [member, value] :
       {std::pair<const char*, const std::string&>{"secretapikey", config.apiSecret},
        {"apikey", config.apiKey}}) {
    if (placeholder(value)) {
      throw Failure(std::string(kConfigPath) + ": member \"" + member +
                    "\" still holds the sample's placeholder: put your key from Porkbun's API "
                    "Access page (porkbun.com/account/api) there");
    }
  }
  const bool keyIsSecret = config.apiKey.starts_with("sk1_");
  const bool secretIsKey = config.apiSecret.starts_with("pk1_");
  if (keyIsSecret && secretIsKey) {
    throw Failure(std::string(kConfigPath) +
                  ": the keys are the wrong way round: \"apikey\" holds the secret key (sk1_...) "
                  "and \"secretapikey\" the API key (pk1_...); swap their values");
  }
  if (keyIsSecret) {
    throw Failure(std::string(kConfigPath) +
                  ": member \"apikey\" holds a secret key (sk1_...): put the API key (pk1_...) "
                  "there and the secret key in \"secretapikey\"");
  }
  if (secretIsKey) {
    throw Failure(std::string(kConfigPath) +
                  ": member \"secretapikey\" holds an API key (pk1_...): put the secret key "
                  "(sk1_...) there and the API key in \"apikey\"");
  }
}

}  // namespace

Config parseConfig(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = decodeObject(bytes);
  } catch (const Failure& e) {
    throw Failure(std::string(kConfigPath) + ": " + e.what() + formatHint(bytes));
  }
  Config config;
  config.apiSecret = memberText(doc, "secretapikey", kConfigPath);
  config.apiKey = memberText(doc, "apikey", kConfigPath);
  const auto domains = doc.find("domains");
  if (domains == doc.end() || !domains->is_array()) {
    throw Failure(std::string(kConfigPath) + ": member \"domains\" is " +
                  (domains == doc.end() ? "missing" : std::string(domains->type_name())) +
                  ", not an array");
  }
  config.domains = *domains;
  checkKeys(config);
  return config;
}

std::string domainAt(const Config& config, size_t index) {
  const auto& element = config.domains.at(index);
  if (!element.is_string()) {
    throw Failure(std::string(kConfigPath) + ": element " + std::to_string(index) +
                  " of \"domains\" is " + element.type_name() + ", not a string");
  }
  return element.get<std::string>();
}

std::string checkAddress(std::string_view answer) {
  const std::string_view text = trimmed(answer);
  std::array<unsigned char, 4> bytes{};
  // inet_pton takes exactly four decimal parts of 0 to 255 and refuses leading zeros.
  std::string candidate(text.substr(0, 16));
  if (text.size() <= 15 && candidate.find('\0') == std::string::npos &&
      inet_pton(AF_INET, candidate.c_str(), bytes.data()) == 1) {
    if (const Range* range = notPublic(bytes)) {
      throw Failure("the public address service answered " + candidate +
                    ", which is not a public address (" + range->what + ")");
    }
    return candidate;
  }
  throw Failure("the public address service answered " + excerpt(answer) + " (" +
                std::to_string(answer.size()) + " bytes), which is not an IPv4 address");
}

void run(bool dryRun) {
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
    reconcile::syncDns(client, domain, config.apiSecret, config.apiKey, ip,
                       dryRun ? reconcile::Edits::show : reconcile::Edits::send);
  }
}

}  // namespace zonepoint
