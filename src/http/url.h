#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's CURLU

namespace http {

/// A URL as libcurl's URL parser reads it (the parser that sends the requests, so that what the
/// program decides about a URL holds for where it goes), parsed once where it enters the
/// program. A value: copies are independent.
class Url {
 public:
  /// `text` as libcurl reads it. Throws zonepoint::Failure with libcurl's reason when libcurl
  /// refuses it; the reason never quotes the text. A NUL byte ends the text.
  static Url parse(std::string_view text);
  /// The same, or nothing when libcurl refuses `text`.
  static std::optional<Url> tryParse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept = default;
  Url& operator=(Url&& other) noexcept = default;
  ~Url();

  /// The text as it was given, which is what a request to it is sent with.
  const std::string& given() const { return given_; }
  /// The whole URL as libcurl writes it: the scheme in lower case, "/" for an empty path, dot
  /// segments resolved.
  std::string written() const;

  /// The scheme, in lower case.
  std::string scheme() const;
  /// The host as given, without the port (an IPv6 literal keeps its brackets); empty when none.
  std::string host() const;
  /// The port when the URL names one.
  std::optional<std::string> port() const;
  /// "/" and the rest of the path, without query or fragment.
  std::string path() const;
  /// Whether the URL has a query ("?...") that libcurl reads as one.
  bool hasQuery() const;
  /// Whether the URL holds a user name or a password.
  bool hasUserOrPassword() const;
  /// Whether it holds a user name, a password or login options (";o=...").
  bool hasUserInfo() const;

  /// The scheme, "://" and the host with its port, if any: all a message shows of a URL whose
  /// path may hold a token, and never any user information.
  std::string origin() const;
  /// The text as given, as a message shows it: by the rule, and without user information.
  std::string shown() const;

  /// The URL a redirect to `location` leads to, as libcurl writes it: `location` resolved against
  /// this URL, of any scheme. Nothing when it does not parse.
  std::optional<Url> resolve(std::string_view location) const;
  /// This URL with `path` as its path, the rest kept.
  Url withPath(const std::string& path) const;
  /// This URL without its fragment.
  Url withoutFragment() const;

 private:
  struct Free {
    void operator()(Curl_URL* url) const noexcept;
  };
  using Handle = std::unique_ptr<Curl_URL, Free>;

  Url(Handle handle, std::string given) : handle_(std::move(handle)), given_(std::move(given)) {}
  // The URL libcurl writes from `handle`, which becomes the new URL's given text.
  static Url fromHandle(Handle handle);

  Handle handle_;  // never null
  std::string given_;
};

/// A URL's text as a message shows it, whether or not it parses: by the rule, and without user
/// information.
std::string shownUrl(std::string_view text);

}  // namespace http
