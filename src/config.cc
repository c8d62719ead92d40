#include "config.h"

#include "json.h"
#include "report.h"
#include "text.h"

namespace zonepoint {
namespace {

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

}  // namespace zonepoint
