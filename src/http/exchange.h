#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "environment.h"
#include "http/bytes.h"
#include "http/pacing.h"
#include "shown.h"

namespace http {

/// How the client behaves; the defaults are the program's.
struct ClientSettings {
  std::string userAgent;
  zonepoint::Environment env;  // proxy and trust store variables
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds exchangeTimeout{60'000};  // one attempt of a call, with its redirects
  std::chrono::milliseconds runBound{kRunBound};      // all calls and waits, from the start
  size_t maxBody = size_t{64} << 20;                  // after decompression
  Clock* clock = nullptr;                             // the system's when not set
  // http:// URLs too, and redirects from them to http://: for the health pings, which carry no
  // credential, to a service that may run on a LAN without TLS.
  bool plainHttp = false;
  zonepoint::KeyMask mask{};  // the keys the client's own lines mask
};

/// One answer, read to its end.
struct Response {
  long status = 0;
  Bytes body;                            // what was read, decoded
  std::optional<std::string> readError;  // set when the body could not be read to its end
  int resends = 0;  // how often the call was sent again after an answer that said "not now"
};

/// Which addresses a request may connect to.
enum class Reach : unsigned char {
  any,       // both families, the second tried 300 ms after the first
  ipv6Only,  // IPv6 addresses only, when connecting directly; through a proxy, the proxy as named
  ipv4Only,  // likewise, IPv4 addresses only
};

/// Whether a call is sent again when its answer says it came too fast (429, 502, 503): only for
/// calls that may be sent twice (a read, or an edit that sets the same again). The default never.
struct Resend {
  bool whenRateLimited = false;
  std::string_view limit;  // the peer's limit in its words, in brackets on the line of each wait
};

/// How a call's transport errors name the URL it was sent to.
enum class Naming : unsigned char {
  byOrigin,  // its scheme and host only: a service whose path or query may hold a token
  whole,     // the whole URL, without user information: a call whose path holds no secret
};

/// The HTTPS client of one run: one connection per host, kept for the whole run, and the trust
/// store loaded once. Not thread-safe.
class Client {
 public:
  /// Loads the trust store. Throws std::runtime_error when libcurl cannot be set up.
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// GET `url`, following redirects, connecting as `reach` allows. Throws zonepoint::Failure
  /// with `Get "URL": cause` on a transport error, URL named as `naming` says (also a redirect's
  /// target that the cause names).
  Response get(const std::string& url, Reach reach = Reach::any, Naming naming = Naming::byOrigin);

  /// POST `body` to `url` with `contentType`, following redirects. Throws zonepoint::Failure
  /// with `Post "URL": cause` on a transport error. With Resend::whenRateLimited the call is
  /// paced as Pacer says, each wait printed as a line and counted against the run's bound; a
  /// wait the run would not outlast is not started, and ends the call with a Failure. It
  /// connects as `reach` allows, and names URLs as `naming` says. `resend.limit` must outlive
  /// the call.
  Response post(const std::string& url, const std::string& contentType, std::string body,
                Resend resend = {}, Reach reach = Reach::any, Naming naming = Naming::byOrigin);

  /// Whether the last call was ended by the run's bound: it was not started, or a wait not
  /// begun, for want of time, or it ran out of what was left of the run.
  bool runEnded() const;

  struct State;  // defined with the exchange

 private:
  std::unique_ptr<State> state_;
};

/// The whole body of `response`. Throws zonepoint::Failure with "Response failed with status
/// code: N and\nbody: BODY\n" for a status above 299 (BODY as zonepoint::shownAnswer shows it
/// with `mask`), else with the read error if there was one.
Bytes readBody(Response response, const zonepoint::KeyMask& mask);

}  // namespace http
