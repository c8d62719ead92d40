#include "http/url.h"

#include <curl/curl.h>

#include <new>

#include "http/curl.h"
#include "report.h"
#include "shown.h"

namespace http {
namespace {

CURLU* newHandle() {
  CURLU* url = curl_url();
  if (url == nullptr) throw std::bad_alloc();
  return url;
}

// One part as libcurl writes it, or nothing when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(url, which, &raw, 0);
  const CurlString text(raw);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text.get());
}

}  // namespace

void Url::Free::operator()(Curl_URL* url) const noexcept { curl_url_cleanup(url); }

Url Url::parse(std::string_view text) {
  Handle handle(newHandle());
  std::string given(text);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, given.c_str(), 0);
      rc != CURLUE_OK) {
    throw zonepoint::Failure(curl_url_strerror(rc));
  }
  return Url(std::move(handle), std::move(given));
}

std::optional<Url> Url::tryParse(std::string_view text) {
  try {
    return parse(text);
  } catch (const zonepoint::Failure&) {
    return std::nullopt;
  }
}

Url::Url(const Url& other) : handle_(curl_url_dup(other.handle_.get())), given_(other.given_) {
  if (!handle_) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
  Url copy(other);  // whole before this one changes, so that assigning itself keeps it
  return *this = std::move(copy);
}

Url::~Url() = default;

Url Url::fromHandle(Handle handle) {
  auto whole = part(handle.get(), CURLUPART_URL);
  if (!whole) throw std::bad_alloc();
  return Url(std::move(handle), std::move(*whole));
}

std::string Url::written() const {
  auto whole = part(handle_.get(), CURLUPART_URL);
  if (!whole) throw std::bad_alloc();
  return std::move(*whole);
}

std::string Url::scheme() const { return part(handle_.get(), CURLUPART_SCHEME).value_or(""); }

std::string Url::host() const { return part(handle_.get(), CURLUPART_HOST).value_or(""); }

std::optional<std::string> Url::port() const { return part(handle_.get(), CURLUPART_PORT); }

std::string Url::path() const { return part(handle_.get(), CURLUPART_PATH).value_or("/"); }

bool Url::hasQuery() const { return part(handle_.get(), CURLUPART_QUERY).has_value(); }

bool Url::hasUserOrPassword() const {
  return part(handle_.get(), CURLUPART_USER) || part(handle_.get(), CURLUPART_PASSWORD);
}

bool Url::hasUserInfo() const {
  return hasUserOrPassword() || part(handle_.get(), CURLUPART_OPTIONS);
}

std::string Url::origin() const {
  const auto portPart = port();
  return scheme() + "://" + host() + (portPart ? ":" + *portPart : "");
}

std::string Url::shown() const { return shownUrl(given_); }

std::optional<Url> Url::resolve(std::string_view location) const {
  Handle next(curl_url_dup(handle_.get()));
  if (!next) throw std::bad_alloc();
  if (curl_url_set(next.get(), CURLUPART_URL, std::string(location).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !part(next.get(), CURLUPART_SCHEME)) {
    return std::nullopt;
  }
  auto whole = part(next.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  return Url(std::move(next), std::move(*whole));
}

Url Url::withPath(const std::string& path) const {
  Handle next(curl_url_dup(handle_.get()));
  if (!next || curl_url_set(next.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    throw std::bad_alloc();
  }
  return fromHandle(std::move(next));
}

Url Url::withoutFragment() const {
  Handle next(curl_url_dup(handle_.get()));
  if (!next || curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    throw std::bad_alloc();
  }
  return fromHandle(std::move(next));
}

std::string shownUrl(std::string_view text) {
  return zonepoint::shown(zonepoint::withoutUserInfo(text));
}

}  // namespace http
