#include "http/exchange.h"

#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>

#include "http/curl.h"
#include "http/pacing.h"
#include "http/proxy.h"
#include "http/transfer.h"
#include "http/trust.h"
#include "http/url.h"
#include "output.h"
#include "report.h"
#include "shown.h"

namespace http {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;  // per call, redirects included

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string contentType;
  std::string body;
  Reach reach = Reach::any;
  Resend resend;
  Naming naming = Naming::byOrigin;
};

// A bound as messages name it, in whole seconds.
std::string secondsOf(std::chrono::milliseconds bound) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
}

// The words for an attempt that ran out of time: its own bound, or the run's when that came first.
std::string noAnswerWithin(const ClientSettings& settings, bool runEnded) {
  return runEnded ? "no answer within the run's " + secondsOf(settings.runBound) + " bound"
                  : "no answer within " + secondsOf(settings.exchangeTimeout);
}

// A URL as `naming` has messages name it; a URL can come from a peer's Location.
std::string named(const std::string& url, Naming naming) {
  return naming == Naming::whole ? shownUrl(url) : shownOrigin(url);
}

// "Get \"URL\": ", the start of every transport error.
std::string callPrefix(const std::string& method, const std::string& url, Naming naming) {
  return method + " \"" + named(url, naming) + "\": ";
}

// libcurl's text with the proxy's user information left out: libcurl quotes the proxy as it was
// given, also when it does not parse, where its password need not look like one.
std::string withoutProxyUserInfo(std::string text, const std::string& proxy) {
  if (proxy.empty()) return zonepoint::withoutUserInfo(text);
  const std::string hidden = zonepoint::urlWithoutUserInfo(proxy);
  for (size_t at = text.find(proxy); at != std::string::npos;
       at = text.find(proxy, at + hidden.size())) {
    text.replace(at, proxy.size(), hidden);
  }
  return zonepoint::withoutUserInfo(text);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Said after a failed verification when no trusted certificate could be read at all.
std::string noTrustNote(const TrustPaths& paths) {
  std::string places;
  for (const auto* list : {&paths.files, &paths.dirs}) {
    for (const auto& place : *list) places += (places.empty() ? "" : ", ") + place;
  }
  return " (no trusted certificate could be read from " + places + ")";
}

}  // namespace

struct Client::State {
  explicit State(ClientSettings s) : State(trustPaths(s.env), std::move(s)) {}
  State(const TrustPaths& paths, ClientSettings&& s)
      : settings(std::move(s)),
        store(paths),
        trustNote(store.size() == 0 ? noTrustNote(paths) : ""),
        easy(makeEasy()),
        pacer(settings.clock != nullptr ? *settings.clock : systemClock),
        run(pacer.clock(), settings.runBound) {}
  ClientSettings settings;
  TrustStore store;  // outlives the handle, whose connections point into it
  std::string trustNote;
  CurlEasy easy;
  SystemClock systemClock;
  Pacer pacer;            // the pace of the calls that are resent, for the whole run
  RunBound run;           // the run's bound, counted from the client's start
  bool runEnded = false;  // a call was ended by the run's bound
};

Client::Client(ClientSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Client::~Client() = default;

namespace {

// A response and where it redirects to, if it does.
struct Answer {
  Response response;
  std::string location;
  std::string retryAfter;
};

// One request on the run's handle: every option is set here, and reset after it; a reset keeps
// the handle's connections, TLS sessions and DNS cache.
// `outOfTime` is set when the request ran out of `remaining`, also when a Failure ends it.
Answer perform(const Client::State& state, const Request& request, const std::string& callName,
               Steady::duration remaining, const std::string& noAnswer, bool& outOfTime) {
  const auto started = Steady::now();
  CURL* easy = state.easy.get();
  const ClientSettings& settings = state.settings;
  X509_STORE* store = state.store.get();
  Transfer t;
  t.easy = easy;
  t.maxBody = settings.maxBody;
  // A plain http request has no handshake: its bound would only cut a slow answer short.
  t.handshakeLimitUs =
      request.url.starts_with("https:")
          ? std::chrono::duration_cast<std::chrono::microseconds>(settings.handshakeTimeout).count()
          : std::numeric_limits<curl_off_t>::max();

  appendHeader(t.headers, "Accept:");
  if (request.method == "POST") {
    appendHeader(t.headers, ("Content-Type: " + request.contentType).c_str());
    appendHeader(t.headers, "Expect:");
  }

  const auto ms = [](auto d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const std::string proxy = proxyFor(settings.env, request.url);
  // The handle points into `t`, `proxy` and `request` while the request runs; whatever way this
  // ends, it is reset before any of them goes.
  struct ResetAfter {
    CURL* easy;
    ~ResetAfter() { curl_easy_reset(easy); }
  } const resetAfter{easy};
  setOpt(easy, CURLOPT_URL, request.url.c_str());
  setOpt(easy, CURLOPT_PROTOCOLS_STR, settings.plainHttp ? "http,https" : "https");
  setOpt(easy, CURLOPT_NOSIGNAL, 1L);
  setOpt(easy, CURLOPT_PATH_AS_IS, 1L);
  setOpt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  setOpt(easy, CURLOPT_USERAGENT, settings.userAgent.c_str());
  setOpt(easy, CURLOPT_HTTPHEADER, t.headers.get());
  setOpt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  setOpt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  setOpt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setOpt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  setOpt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  setOpt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  setOpt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  setOpt(easy, CURLOPT_PROXY, proxy.c_str());
  // libcurl would still read no_proxy (lower case first) from the environment on its own; the
  // decision above already made, it gets an explicit empty exception list.
  setOpt(easy, CURLOPT_NOPROXY, "");
  setOpt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setOpt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(settings.connectTimeout));
  // Rounded up, so that a request libcurl ends for its time has used all of `remaining`.
  setOpt(easy, CURLOPT_TIMEOUT_MS,
         std::max(1L, static_cast<long>(
                          std::chrono::ceil<std::chrono::milliseconds>(remaining).count())));
  setOpt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  // libcurl applies the choice to whatever it connects to, which through a proxy is the proxy:
  // there the proxy, as named, reaches the far host, and an IPv4 proxy must stay usable.
  if (request.reach != Reach::any && proxy.empty()) {
    setOpt(easy, CURLOPT_IPRESOLVE,
           static_cast<long>(request.reach == Reach::ipv6Only ? CURL_IPRESOLVE_V6
                                                              : CURL_IPRESOLVE_V4));
  }
  setOpt(easy, CURLOPT_ERRORBUFFER, t.error.data());
  attachTransfer(easy, t, store);
  if (request.method == "POST") {
    setOpt(easy, CURLOPT_POST, 1L);
    setOpt(easy, CURLOPT_POSTFIELDS, request.body.data());
    setOpt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    setOpt(easy, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(easy);
  if (t.callbackError) std::rethrow_exception(t.callbackError);
  const std::string prefix = callPrefix(callName, request.url, request.naming);
  if (t.overCap) {
    throw zonepoint::Failure(prefix + "answer body larger than the limit of " +
                             std::to_string(settings.maxBody >> 20) + " MiB");
  }
  std::string cause;
  if (rc != CURLE_OK) {
    cause = t.handshakeTimedOut  ? "TLS handshake timeout"
            : t.error[0] != '\0' ? t.error.data()
                                 : curl_easy_strerror(rc);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    // libcurl's texts quote what the peer sent (a certificate's names, a header): by the rule.
    cause = zonepoint::shown(withoutProxyUserInfo(std::move(cause), proxy));
    if (rc == CURLE_PEER_FAILED_VERIFICATION) cause += state.trustNote;
    // libcurl names the time it was given, which after redirects is what was left of the
    // attempt's bound: name the bound itself. Connecting may have a shorter bound of its own.
    if (rc == CURLE_OPERATION_TIMEDOUT && !t.handshakeTimedOut &&
        endedByAttemptBound(Steady::now() - started, remaining, settings.connectTimeout)) {
      cause = noAnswer;
      outOfTime = true;
    }
    if (!t.headersComplete) throw zonepoint::Failure(prefix + cause);
  }
  Answer answer;
  getInfo(easy, CURLINFO_RESPONSE_CODE, &answer.response.status);
  answer.response.body = std::move(t.received);
  answer.location = std::move(t.location);
  answer.retryAfter = std::move(t.retryAfter);
  if (rc != CURLE_OK) answer.response.readError = prefix + "reading the answer: " + cause;
  return answer;
}

// The host part of `url`, for the lines that name who answered.
std::string hostOf(const std::string& url) {
  const auto parsed = Url::tryParse(url);
  std::string host = parsed ? parsed->host() : "";
  return host.empty() ? url : host;
}

Response exchange(Client::State& state, Request request) {
  const ClientSettings& settings = state.settings;
  Clock& clock = state.pacer.clock();
  const std::string callName = request.method == "POST" ? "Post" : "Get";
  // A resend starts the call over from its first request, as a new attempt with a bound of its own.
  const Request first = !request.resend.whenRateLimited ? Request{} : request;
  int resends = 0;
  RunBound::Attempt attempt{};
  for (int requests = 1;; ++requests) {
    if (requests == 1) {
      if (request.resend.whenRateLimited && !state.pacer.beforeRequest(state.run)) {
        state.runEnded = true;
        throw zonepoint::Failure(callPrefix(callName, request.url, request.naming) +
                                 noAnswerWithin(settings, true));
      }
      attempt = state.run.attempt(settings.exchangeTimeout);
    }
    const std::string noAnswer = noAnswerWithin(settings, attempt.endsWithRun);
    const auto remaining = attempt.end - clock.now();
    if (remaining <= Steady::duration::zero()) {
      state.runEnded = attempt.endsWithRun;
      throw zonepoint::Failure(callPrefix(callName, request.url, request.naming) + noAnswer);
    }
    bool outOfTime = false;
    const auto runEndedIt = [&] { state.runEnded = outOfTime && attempt.endsWithRun; };
    Answer answer;
    try {
      answer = perform(state, request, callName, remaining, noAnswer, outOfTime);
    } catch (const zonepoint::Failure&) {
      runEndedIt();
      throw;
    }
    runEndedIt();
    const long status = answer.response.status;
    if (request.resend.whenRateLimited && isRateLimited(status)) {
      if (const auto wait = state.pacer.waitBeforeResend(answer.retryAfter, resends)) {
        if (!state.run.outlasts(*wait)) {
          state.runEnded = true;
          throw zonepoint::Failure(callPrefix(callName, request.url, request.naming) + "answered " +
                                   std::to_string(status) + "; a wait of " + secondsOf(*wait) +
                                   " would pass the run's " + secondsOf(settings.runBound) +
                                   " bound");
        }
        zonepoint::printLine(
            hostOf(first.url) + " answered " + std::to_string(status) + "; trying again in " +
                std::to_string(wait->count()) + " s" +
                (request.resend.limit.empty() ? std::string()
                                              : " (" + std::string(request.resend.limit) + ")"),
            settings.mask);
        clock.sleepFor(*wait);
        ++resends;
        request = first;
        requests = 0;
        continue;
      }
    }
    if (!isRedirect(status) || answer.location.empty()) {
      answer.response.resends = resends;
      return std::move(answer.response);
    }
    const auto base = Url::tryParse(request.url);
    const auto next = base ? base->resolve(answer.location) : std::nullopt;
    if (!next) {
      throw zonepoint::Failure(callPrefix(callName, request.url, request.naming) +
                               "failed to parse Location header");
    }
    if (requests == kMaxRequests) {
      throw zonepoint::Failure(callPrefix(callName, next->given(), request.naming) +
                               "stopped after " + std::to_string(kMaxRequests) + " redirects");
    }
    // The credentials travel in POST bodies: never let a redirect carry them off TLS.
    const std::string scheme = next->scheme();
    if (scheme != "https" &&
        !(settings.plainHttp && scheme == "http" && request.url.starts_with("http:"))) {
      throw zonepoint::Failure(callPrefix(callName, request.url, request.naming) +
                               "refused to follow a redirect to a non-https URL: " +
                               named(next->given(), request.naming));
    }
    if (request.method == "POST" && status != 307 && status != 308) {
      request.method = "GET";
      request.body.clear();
      request.contentType.clear();
    }
    request.url = next->given();
  }
}

}  // namespace

bool Client::runEnded() const { return state_->runEnded; }

Response Client::get(const std::string& url, Reach reach, Naming naming) {
  return exchange(*state_, Request{"GET", url, "", "", reach, {}, naming});
}

Response Client::post(const std::string& url, const std::string& contentType, std::string body,
                      Resend resend, Reach reach, Naming naming) {
  return exchange(*state_,
                  Request{"POST", url, contentType, std::move(body), reach, resend, naming});
}

Bytes readBody(Response response, const zonepoint::KeyMask& mask) {
  if (response.status > 299) {
    throw zonepoint::Failure(
        "Response failed with status code: " + std::to_string(response.status) +
        " and\nbody: " + zonepoint::shownAnswer(response.body, mask) + "\n");
  }
  zonepoint::checkE(response.readError);
  return std::move(response.body);
}

}  // namespace http
