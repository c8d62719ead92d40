#include "config.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "address.h"
#include "address_sources.h"
#include "json/reader.h"
#include "porkbun/calls.h"
#include "report.h"
#include "shown.h"
#include "text.h"
#include "turns.h"

namespace zonepoint {
namespace {

// What .env should look like, said when it does not begin as a JSON object.
std::string formatHint(std::string_view bytes) {
  std::string_view text = bytes;
  // A UTF-8 byte order mark is skipped, as otherwise a file that does begin with "{" would be
  // given the hint about its form.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trimmed(text);
  // Nothing is added for an empty file or one that begins as an object: there the decoder's own
  // error has to do.
  if (text.empty() || text.front() == '{') return "";
  // Only the first line decides the ending: a file starting with APIKEY=abc gets the remark on
  // KEY=value lines. Without a newline, find gives npos and substr takes the whole text.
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
  // The pairs hold references, so the keys are not copied. The secret key comes first, so it is
  // the one named when both members still hold placeholders.
  for (const auto& [member, value] :
       {std::pair<const char*, const std::string&>{"secretapikey", config.apiSecret},
        {"apikey", config.apiKey}}) {
    if (placeholder(value)) {
      throw Failure(std::string(kConfigPath) + ": member \"" + member +
                    "\" still holds the sample's placeholder: put your key from Porkbun's API "
                    "Access page (porkbun.com/account/api) there");
    }
  }
  // Both tests are made before either is acted on, so that swapped keys get one message about the
  // swap instead of a complaint about "apikey" alone. A key with neither prefix passes.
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

constexpr char kDomainAllows[] =
    "a string, the domain as Porkbun lists it, such as \"example.com\"";
constexpr char kNamesAllow[] =
    "an array of names below the domain: \"\" for the apex, \"*\" for the wildcard, \"home\", "
    "\"a.b\"";
constexpr char kTypesAllow[] = "a non-empty array of \"A\" and \"AAAA\"";
constexpr char kHostTypesAllow[] =
    "\"AAAA\", and \"A\" beside it for A records at this machine's IPv4 address";
constexpr char kHostId6Allows[] =
    "a LAN host's interface id, an IPv6 address that is zero in the prefix's bits, such as "
    "\"::1:2:3:4\", or its MAC address, such as \"52:54:00:12:34:56\" or \"52-54-00-12-34-56\"";
constexpr char kPrefix6Allows[] =
    "a whole number from 48 to 127, the length of the prefix the host shares with this "
    "machine's IPv6 address (64 when left out)";
// The limits are written out as digits here and must be changed together with kMinTtl and kMaxTtl.
constexpr char kTtlAllows[] =
    "a whole number of seconds from 600 (Porkbun's minimum) to 2147483647, or \"keep\"";

// Checks one object element of "domains"; every fault names the element and the member.
class EntryReader {
 public:
  EntryReader(const nlohmann::json& element, size_t index) : element_(element), index_(index) {}

  DomainEntry read() {
    // A LAN host's entry takes two members more.
    const bool host = element_.contains("hostid6");
    for (const auto& [name, value] : element_.items()) {
      if (host && (name == "hostid6" || name == "prefix6")) continue;
      if (name != "domain" && name != "names" && name != "types" && name != "ttl") {
        if (name == "prefix6") fault("prefix6", "is given without \"hostid6\"", kPrefix6Allows);
        fail("unknown member " + quoted(name) +
             "; allowed: \"domain\", \"names\", \"types\", \"ttl\"" +
             (host ? ", \"hostid6\", \"prefix6\"" : ""));
      }
    }
    DomainEntry entry;
    if (host) {
      entry.wantsA = false;
      entry.wantsAAAA = true;
    }
    entry.ttl = porkbun::kDefaultTtl;
    entry.keepsRecord = true;
    const auto domain = element_.find("domain");
    if (domain == element_.end() || !domain->is_string()) {
      fault("domain", notA(domain, "a string"), kDomainAllows);
    }
    entry.domain = domain->get<std::string>();
    if (const auto names = element_.find("names"); names != element_.end()) {
      entry.names = texts(*names, "names", kNamesAllow);
      if (entry.names->empty()) fault("names", "is empty", kNamesAllow);
      checkNames(*entry.names);
    }
    if (const auto types = element_.find("types"); types != element_.end()) {
      const std::vector<std::string> list = texts(*types, "types", kTypesAllow);
      if (list.empty()) fault("types", "is empty", kTypesAllow);
      for (const std::string& type : list) {
        if (type != "A" && type != "AAAA") {
          fault("types", "holds " + quoted(type) + ", which is not a type kept here", kTypesAllow);
        }
      }
      refuseTwice(list, "types", kTypesAllow);
      entry.wantsA = std::ranges::find(list, "A") != list.end();
      entry.wantsAAAA = std::ranges::find(list, "AAAA") != list.end();
      if (host && !entry.wantsAAAA) {
        fault("types", "holds no \"AAAA\", the records \"hostid6\" is for", kHostTypesAllow);
      }
    }
    if (const auto ttl = element_.find("ttl"); ttl != element_.end()) entry.ttl = readTtl(*ttl);
    if (host) entry.hostId6 = readHostId6();
    return entry;
  }

 private:
  // The domain is looked up again because a fault can be raised before "domain" has been checked;
  // it is added to the message only when it is text. Since this never returns, callers may use a
  // value right after the check that guards it.
  [[noreturn]] void fail(const std::string& what) const {
    std::string entry =
        std::string(kConfigPath) + ": element " + std::to_string(index_) + " of \"domains\"";
    if (const auto domain = element_.find("domain");
        domain != element_.end() && domain->is_string()) {
      entry += " (" + quoted(domain->get_ref<const std::string&>()) + ")";
    }
    throw zonepoint::Failure(entry + ": " + what);
  }
  // A text that begins with ":" is joined directly to the member, as in member "names": element 1
  // is number, not a string. Any other text gets a space, as in member "names" is empty.
  [[noreturn]] void fault(const char* member, const std::string& what, const char* allows) const {
    fail("member \"" + std::string(member) + (what.starts_with(':') ? "\"" : "\" ") + what +
         "; allowed: " + allows);
  }

  static std::string quoted(std::string_view text) { return zonepoint::excerpt(text); }

  // "is missing" or "is KIND, not WANTED".
  std::string notA(const nlohmann::json::const_iterator& it, const char* wanted) const {
    // The end iterator has no value to name a type for, so this test must come first.
    if (it == element_.end()) return "is missing";
    return std::string("is ") + it->type_name() + ", not " + wanted;
  }

  std::vector<std::string> texts(const nlohmann::json& value, const char* member,
                                 const char* allows) const {
    if (!value.is_array()) {
      fault(member, std::string("is ") + value.type_name() + ", not an array", allows);
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        fault(member,
              ": element " + std::to_string(i) + " is " + value[i].type_name() + ", not a string",
              allows);
      }
      out.push_back(value[i].get<std::string>());
    }
    return out;
  }

  // Names are compared as DNS compares them: without regard to ASCII case.
  void refuseTwice(const std::vector<std::string>& list, const char* member,
                   const char* allows) const {
    std::vector<std::string> sorted;
    sorted.reserve(list.size());
    for (const std::string& text : list) sorted.push_back(zonepoint::asciiLower(text));
    std::ranges::sort(sorted);
    // Sorting the lower-cased copies puts equal names side by side. From "Home", "a", "home" it
    // gives "a", "home", "home", so "home" is found and the message quotes "Home", the first
    // spelling in the list.
    const auto twice = std::ranges::adjacent_find(sorted);
    if (twice == sorted.end()) return;
    // Name it as the user wrote it first.
    for (const std::string& text : list) {
      if (zonepoint::asciiLower(text) == *twice)
        fault(member, "gives " + quoted(text) + " twice", allows);
    }
  }

  void checkNames(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
      // This also guards the calls to front and back, which are undefined on an empty string. The
      // apex still takes part in the search for duplicates below.
      if (name.empty()) continue;  // the apex
      if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
        fault("names", "holds " + quoted(name) + ", which has an empty label", kNamesAllow);
      }
    }
    refuseTwice(names, "names", kNamesAllow);
  }

  std::optional<std::string> readTtl(const nlohmann::json& ttl) const {
    if (ttl.is_string()) {
      if (ttl.get_ref<const std::string&>() == "keep") return std::nullopt;
      fault("ttl", "is " + quoted(ttl.get_ref<const std::string&>()) + ", not \"keep\"",
            kTtlAllows);
    }
    if (!ttl.is_number()) {
      fault("ttl", std::string("is ") + ttl.type_name() + ", not a number or \"keep\"", kTtlAllows);
    }
    // Reading as a double lets 600 and 600.0 count as the same number, and a huge value fails the
    // range check instead of wrapping.
    const double seconds = ttl.get<double>();
    // The range test is negated so that a value that compares false with everything would be
    // refused too. 600.5 is in range but differs from its floor, 600.
    if (!(seconds >= static_cast<double>(kMinTtl) && seconds <= static_cast<double>(kMaxTtl)) ||
        std::floor(seconds) != seconds) {
      fault("ttl", "is " + ttl.dump(), kTtlAllows);
    }
    // The cast is sound only after the range check; it also drops the fraction part, so 600.0 is
    // sent as "600".
    return std::to_string(static_cast<long long>(seconds));
  }

  // "prefix6", then "hostid6", which must fit in what the prefix leaves.
  lan::HostId readHostId6() const {
    unsigned length = lan::kDefaultPrefix;
    if (const auto prefix = element_.find("prefix6"); prefix != element_.end()) {
      if (!prefix->is_number()) {
        fault("prefix6", std::string("is ") + prefix->type_name() + ", not a number",
              kPrefix6Allows);
      }
      const double bits = prefix->get<double>();
      if (!(bits >= lan::kMinPrefix && bits <= lan::kMaxPrefix) || std::floor(bits) != bits) {
        fault("prefix6", "is " + prefix->dump(), kPrefix6Allows);
      }
      length = static_cast<unsigned>(bits);
    }
    const nlohmann::json& id = element_.at("hostid6");
    if (!id.is_string()) {
      fault("hostid6", std::string("is ") + id.type_name() + ", not a string", kHostId6Allows);
    }
    const auto& text = id.get_ref<const std::string&>();
    try {
      return lan::readHostId(text, length);
    } catch (const Failure& refused) {
      fault("hostid6", "holds " + quoted(text) + ", " + refused.what(), kHostId6Allows);
    }
  }

  // Held by reference, so the element must outlive the reader; parseEntry uses the reader within a
  // single expression.
  const nlohmann::json& element_;
  size_t index_;
};

// An element of "domains" that is not an object: a string is the domain's every A record at the
// default ttl; an element of another kind keeps the failure its turn in the run throws.
DomainEntry plainEntry(const nlohmann::json& element, size_t index) {
  DomainEntry entry;
  entry.ttl = porkbun::kDefaultTtl;
  if (!element.is_string()) {
    entry.refusal = std::string(kConfigPath) + ": element " + std::to_string(index) +
                    " of \"domains\" is " + element.type_name() + ", not a string";
    return entry;
  }
  entry.domain = element.get<std::string>();
  return entry;
}

// A listed address service as a refusal names it: by its scheme and host (and port), as every
// other line does, for its path or query may hold a token. Of text libcurl cannot read, what
// comes before where its host ends: never a path, query or fragment, nor what comes before an
// "@", which may be a password.
std::string quotedSource(std::string_view value) {
  if (const auto url = http::Url::tryParse(value)) return excerpt(url->origin());
  const size_t mark = value.find("://");
  const bool schemed = mark != std::string_view::npos && mark > 0 &&
                       std::ranges::all_of(value.substr(0, mark), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                       });
  const size_t start = schemed ? mark + 3 : 0;
  // The host ends where a path, query or fragment begins, or at a space or control character.
  const std::string_view rest = value.substr(start);
  std::string_view authority(rest.begin(), std::ranges::find_if(rest, [](char c) {
                               return c == '/' || c == '?' || c == '#' || c == '\x7F' || c <= ' ';
                             }));
  std::string prefix(value.substr(0, start));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    prefix += "***";
    authority.remove_prefix(at);
  }
  prefix += authority;
  return excerpt(prefix);
}

// Joins its text as EntryReader::fault does, but for members at the top level, which have no
// element to name.
[[noreturn]] void sourceFault(const char* member, const std::string& what, const char* allows) {
  throw Failure(std::string(kConfigPath) + ": member \"" + member +
                (what.starts_with(':') ? "\"" : "\" ") + what + "; allowed: " + allows);
}

constexpr char kInterfacePrefix[] = "iface:";
constexpr char kInterfaceAllows[] =
    "\"iface:\" and the name of one of this machine's interfaces, of 1 to 15 bytes and without "
    "\"/\", \":\", spaces or control characters, such as \"iface:eth0\"";

// An element "iface:NAME": NAME as the kernel allows an interface to be named, so that a name
// no interface can have is refused before anything is asked.
InterfaceSource readInterface(const std::string& element, const char* member) {
  const std::string name = element.substr(std::char_traits<char>::length(kInterfacePrefix));
  constexpr size_t kLongestName = 15;  // IFNAMSIZ, less its NUL
  const bool named = !name.empty() && name.size() <= kLongestName && name != "." && name != ".." &&
                     std::ranges::none_of(name, [](char c) {
                       return c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) ||
                              std::iscntrl(static_cast<unsigned char>(c));
                     });
  if (!named) {
    sourceFault(member, "holds " + excerpt(element) + ", which names no interface",
                kInterfaceAllows);
  }
  return {name};
}

// One of "address" and "address6": a non-empty array of sources, each an https URL of its own
// host and without user information, which the request would carry and a line would show, or
// an interface ("iface:NAME") of its own, or (where `router` allows it) "router", once.
std::vector<AddressSource> readSources(const nlohmann::json& value, const char* member,
                                       const char* allows, bool router = false) {
  if (!value.is_array()) {
    sourceFault(member, std::string("is ") + value.type_name() + ", not an array", allows);
  }
  if (value.empty()) sourceFault(member, "is empty", allows);
  std::vector<AddressSource> urls;
  std::vector<std::string> services;  // serviceKey() of each, or the source's name
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      sourceFault(
          member,
          ": element " + std::to_string(i) + " is " + value[i].type_name() + ", not a string",
          allows);
    }
    const auto& url = value[i].get_ref<const std::string&>();
    if (router && url == kRouterSource) {
      std::string name = sourceName(RouterSource{});
      if (std::ranges::find(services, name) != services.end()) {
        sourceFault(member, "names router twice: each service counts once", allows);
      }
      services.push_back(std::move(name));
      urls.emplace_back(RouterSource{});
      continue;
    }
    if (url.starts_with(kInterfacePrefix)) {
      InterfaceSource interface = readInterface(url, member);
      std::string name = sourceName(interface);
      if (std::ranges::find(services, name) != services.end()) {
        sourceFault(member, "names " + name + " twice: each source counts once", kInterfaceAllows);
      }
      services.push_back(std::move(name));
      urls.emplace_back(std::move(interface));
      continue;
    }
    const std::string held = "holds " + quotedSource(url);
    if (std::ranges::any_of(url, [](char c) { return c <= ' ' || c == '\x7F'; })) {
      sourceFault(member, held + ", which holds a space or a control character", allows);
    }
    if (!startsWithNoCase(url, "https://")) {
      sourceFault(member, held + ", which is not an https:// URL", allows);
    }
    std::optional<http::Url> parsed;
    try {
      parsed = http::Url::parse(url);
    } catch (const Failure& refused) {
      sourceFault(member, held + ", which is not a URL (" + refused.what() + ")", allows);
    }
    if (parsed->hasUserInfo()) {
      sourceFault(member,
                  held + ", a URL with user information, which would be sent and shown; " +
                      "give the URL without it",
                  allows);
    }
    // One service, one vote: however its host and port are spelt.
    std::string key = parsed->serviceKey();
    if (std::ranges::find(services, key) != services.end()) {
      sourceFault(member, "names " + parsed->origin() + " twice: each service counts once", allows);
    }
    services.push_back(std::move(key));
    urls.emplace_back(*std::move(parsed));
  }
  return urls;
}

constexpr char kAddressAllows[] =
    "a non-empty array of https:// URLs of IPv4 address services, asked in order, such as "
    "[\"https://api.ipify.org\", \"https://api-ipv4.porkbun.com/api/json/v3/ping\"]";
constexpr char kAddress6Allows[] =
    "a non-empty array of https:// URLs of IPv6 address services, asked in order, such as "
    "[\"https://api6.ipify.org\", \"https://api.porkbun.com/api/json/v3/ping\"]";
constexpr char kAgreeAllows[] =
    "a whole number from 1 to the number of services listed in \"address\" (and in "
    "\"address6\", when the run asks for an IPv6 address)";

// "agree", which must be reachable in every list the run asks: a list left out is its one
// built-in service.
size_t readAgree(const nlohmann::json& agree, const Config& config) {
  if (!agree.is_number()) {
    sourceFault("agree", std::string("is ") + agree.type_name() + ", not a number", kAgreeAllows);
  }
  const double value = agree.get<double>();
  if (!(value >= 1 && value <= static_cast<double>(kMaxConfigBytes)) ||
      std::floor(value) != value) {
    sourceFault("agree", "is " + agree.dump(), kAgreeAllows);
  }
  const auto needed = static_cast<size_t>(value);
  const auto reach = [&](bool wanted, const std::vector<AddressSource>& list, const char* member,
                         const char* builtIn) {
    if (!wanted || needed <= std::max<size_t>(list.size(), 1)) return;
    sourceFault(
        "agree",
        "is " + agree.dump() + ", but " +
            (list.empty()
                 ? std::string("\"") + member + "\" is left out, so only " + builtIn + " is asked"
                 : std::string("\"") + member + "\" lists " + std::to_string(list.size()) +
                       " service" + (list.size() == 1 ? "" : "s")),
        kAgreeAllows);
  };
  reach(config.wantsA(), config.address, "address", kAddressService);
  reach(config.wantsAAAA(), config.address6, "address6", kAddressService6);
  return needed;
}

constexpr char kHealthchecksAllows[] =
    "an https:// URL, or http://, without user information, such as \"https://hc-ping.com/UUID\"";
constexpr char kUptimeKumaAllows[] =
    "an https:// URL, or http://, without user information or query, such as "
    "\"https://kuma.example.net/api/push/TOKEN\"";

// The optional members "address", "address6" and "agree" of `doc`, checked, into `config`, whose
// other members are already read. Throws Failure naming the member, what is wrong with it and
// what it allows; a URL is named without its user information.
void parseAddressSources(const nlohmann::json& doc, Config& config) {
  if (const auto it = doc.find("address"); it != doc.end()) {
    config.address = readSources(*it, "address", kAddressAllows, /*router=*/true);
  }
  if (const auto it = doc.find("address6"); it != doc.end()) {
    config.address6 = readSources(*it, "address6", kAddress6Allows);
  }
  if (const auto it = doc.find("agree"); it != doc.end()) config.agree = readAgree(*it, config);
}

// The member `member` of `doc` as a health-check URL, or nothing when it is absent: a URL that
// libcurl's parser reads, https:// (or http://, for a service on a LAN), without user
// information, and without a query when `query` is PingQuery::refused. Throws Failure naming
// the member and what is wrong, never quoting the URL: its path holds the user's ping token.
enum class PingQuery : unsigned char { kept, refused };
std::optional<http::Url> pingUrl(const nlohmann::json& doc, const char* member, PingQuery query) {
  const auto it = doc.find(member);
  if (it == doc.end()) return std::nullopt;
  const char* allows = query == PingQuery::refused ? kUptimeKumaAllows : kHealthchecksAllows;
  if (!it->is_string()) {
    sourceFault(member, std::string("is ") + it->type_name() + ", not a string", allows);
  }
  std::optional<http::Url> url;
  try {
    url = http::Url::parse(it->get_ref<const std::string&>());
  } catch (const Failure& refused) {
    // libcurl's reasons name what is wrong without quoting the text.
    sourceFault(member, std::string("is not a URL (") + refused.what() + ")", allows);
  }
  const std::string scheme = url->scheme();
  if (scheme != "https" && scheme != "http") {
    sourceFault(member, "has the scheme " + excerpt(scheme), allows);
  }
  if (url->hasUserOrPassword()) {
    sourceFault(member, "holds user information (\"user:password@\")", allows);
  }
  if (query == PingQuery::refused && url->hasQuery()) {
    sourceFault(member,
                "has a query (\"?...\"), where the run writes its own \"?status=...&msg=...\"",
                allows);
  }
  return url;
}

}  // namespace

bool Config::wantsA() const {
  return domains.empty() ||
         std::ranges::any_of(domains, [](const DomainEntry& entry) { return entry.wantsA; });
}

bool Config::wantsAAAA() const {
  return std::ranges::any_of(domains, [](const DomainEntry& entry) { return entry.wantsAAAA; });
}

Config parseConfig(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = json::decodeObject(bytes);
  } catch (const Failure& e) {
    throw Failure(std::string(kConfigPath) + ": " + e.what() + formatHint(bytes));
  }
  Config config;
  config.apiSecret = json::memberText(doc, "secretapikey", kConfigPath);
  config.apiKey = json::memberText(doc, "apikey", kConfigPath);
  const auto domains = doc.find("domains");
  if (domains == doc.end() || !domains->is_array()) {
    throw Failure(std::string(kConfigPath) + ": member \"domains\" is " +
                  (domains == doc.end() ? "missing" : std::string(domains->type_name())) +
                  ", not an array");
  }
  checkKeys(config);
  config.domains.reserve(domains->size());
  for (size_t i = 0; i < domains->size(); ++i) {
    const auto& element = (*domains)[i];
    config.domains.push_back(element.is_object() ? EntryReader(element, i).read()
                                                 : plainEntry(element, i));
  }
  checkSharedNames(config.domains);
  parseAddressSources(doc, config);
  config.healthchecks = pingUrl(doc, "healthchecks", PingQuery::kept);
  config.uptimeKuma = pingUrl(doc, "uptimekuma", PingQuery::refused);
  return config;
}

}  // namespace zonepoint
