/*
 * Checks and builds the pieces that gateway URLs are made of: configured addresses, the interface
 * path of a DNS-SD record, document hrefs and appliance UIDs. Both path checks share
 * hasOnlySafeParts and differ only in whether a leading "/" is required or forbidden.
 * isGatewayAddress handles a bracketed IPv6 literal apart from a host name or IPv4 address, each
 * with an optional port. urlHost brackets bare IPv6 addresses, and printable masks control bytes
 * for log lines.
 */
#include "miele_gateway_paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace MieleGatewayPaths {

namespace {

/// Nothing in the text could leave the path it is appended to.
bool hasOnlySafeParts(const std::string& text)
{
  // The check looks for substrings, not whole path segments, so "a..b" is refused as well as
  // "../". Single dots pass, as in "./a.b/".
  for (const char* part : { "..", "//" }) {
    if (text.find(part) != std::string::npos) return false;
  }
  // Bytes 0x00 to 0x20 cover control characters and the blank. The cast keeps bytes above 0x7F
  // from being treated as negative values.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '@' || c == '?' || c == '#';
  });
}

bool isUnreserved(unsigned char c)
{
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isPort(const std::string& text)
{
  // The text is limited to five digits before conversion, so strtol cannot overflow. "0" and
  // "65536" pass the digit test but fail the range test.
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535;
}

bool isDigits(const std::string& text)
{
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Labels of letters, digits and "-" (not at either end), 1 to 63 characters each, 253 in all. A name
/// whose last label is a number can only be an IPv4 address.
bool isHostNameOrIpv4(const std::string& host)
{
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  std::string label;
  // After a trailing "." start equals host.size(), which yields an empty last label and a refusal.
  // For example, "gw.local" gives the labels "gw" and "local".
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const bool valid = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!valid) return false;
    start = end + 1;
  }
  if (!isDigits(label)) return true;
  struct in_addr ipv4;
  return inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
}

} // namespace


bool isGatewayAddress(const std::string& address)
{
  // For a bracketed address, the text between the brackets must parse as IPv6. After "]" only
  // nothing, or ":" and a port, may follow.
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return false;
    struct in6_addr ipv6;
    if (inet_pton(AF_INET6, address.substr(1, close - 1).c_str(), &ipv6) != 1) return false;
    const std::string rest = address.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && isPort(rest.substr(1)));
  }
  // Otherwise the first colon starts the port, so a bare "fd00::20" fails here because ":20" is
  // not all digits. With no colon, substr(0, npos) takes the whole text.
  const size_t colon = address.find(':');
  if (colon != std::string::npos && !isPort(address.substr(colon + 1))) return false;
  return isHostNameOrIpv4(address.substr(0, colon));
}


bool isSafeApiPath(const std::string& path)
{
  return !path.empty() && path[0] == '/' && hasOnlySafeParts(path);
}


bool isSafeHref(const std::string& href)
{
  return !href.empty() && href[0] != '/' && hasOnlySafeParts(href);
}


std::string uidHref(const std::string& uid)
{
  std::string href;
  for (char c : uid) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Dots are kept, so a UID holding ".." still fails isSafeHref. "/", "@", "?", "#" and "%" are
    // all percent-encoded.
    if (isUnreserved(u)) href += c;
    else appendFormat(href, "%%%02X", u);
  }
  // An empty UID gives just "/", which isSafeHref refuses.
  href += "/";
  return href;
}


std::string urlHost(const std::string& address)
{
  // two colons or more: an IPv6 address (a host name with a port has one)
  if (std::count(address.begin(), address.end(), ':') < 2 || address[0] == '[') return address;
  // A zone index must appear as "%25" inside the brackets: "fe80::1%eth0" becomes
  // "[fe80::1%25eth0]".
  std::string host = "[";
  for (char c : address) {
    if (c == '%') host += "%25";
    else host += c;
  }
  host += "]";
  return host;
}


std::string printable(const std::string& text)
{
  std::string result = text;
  for (char& c : result) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes are replaced one for one, so the length stays the same; bytes above 0x7F are kept.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return result;
}

} // namespace MieleGatewayPaths

} // namespace ruk
