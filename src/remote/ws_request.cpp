#include "remote/websocket.h"

#include <algorithm>

#include <fmt/format.h>

#include "remote/account.h"

// What a websocket request may hold, checked before anything is sent. Kept apart from the client
// itself so that building a request needs none of the network library.
namespace talvo::remote {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) { return lower(a) == b; });
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// A header name is an HTTP token.
bool header_name_ok(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// A control character other than tab would end the header line or smuggle in another one.
bool header_value_ok(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // the cast lets it through.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

Result<void> check_headers(const WsUrl& url,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!header_name_ok(name)) return fail(error::Error::msg("a request header has an invalid name"));
    if (!header_value_ok(value)) {
      return fail(error::Error::msg(fmt::format("the {} header holds a control character", name)));
    }
    if (equals_nocase(name, "authorization") && !url.secure && !account::loopback_host(url.host)) {
      return fail(error::Error::msg("refusing to send credentials over an unencrypted link"));
    }
  }
  return {};
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return fail(error::Error::msg(fmt::format("relay address {:?} is not a ws:// or wss:// URL", url)));
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return fail(error::Error::msg("a relay address may not hold a user name"));
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail(error::Error::msg("relay address has an unclosed \"[\""));
    // The brackets are dropped: "[::1]:8080" gives host "::1" and port "8080".
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(error::Error::msg("relay address has a bad port"));
      port = after.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets leaves colons in the port and
    // fails the digit check below.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return fail(error::Error::msg("relay address has no host"));
  const bool host_ok = std::ranges::all_of(out.host, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7F && c != '%' && c != '\\';
  });
  if (!host_ok) return fail(error::Error::msg("relay address has an invalid host"));
  for (char& c : out.host) c = lower(c);
  if (port.empty()) {
    out.port = out.secure ? "443" : "80";
  } else {
    // At most five digits get through, so std::stoul below can neither throw nor overflow; 0 and
    // 65536 to 99999 are left for the range test.
    const bool digits =
        port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return fail(error::Error::msg("relay address has a bad port"));
    }
    out.port = std::string(port);
  }
  const bool target_ok = std::ranges::all_of(target, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7F;
  });
  if (!target_ok) return fail(error::Error::msg("relay address has an invalid path"));
  // The target always starts with "/": none becomes "/", and "?a=1" becomes "/?a=1".
  out.target =
      target.empty() ? "/" : (target.starts_with('?') ? "/" + std::string(target) : std::string(target));
  return out;
}

Result<void> check_request(std::string_view url, const WsHeaders& headers) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return fail(std::move(parsed.error()));
  return check_headers(*parsed, headers);
}

}  // namespace talvo::remote
