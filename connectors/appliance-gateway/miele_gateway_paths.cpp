#include "miele_gateway_paths.hpp"

#include <algorithm>
#include <cctype>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace MieleGatewayPaths {

namespace {

/// Nothing in the text could leave the path it is appended to.
bool hasOnlySafeParts(const std::string& text)
{
  for (const char* part : { "..", "//" }) {
    if (text.find(part) != std::string::npos) return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '@' || c == '?' || c == '#';
  });
}

bool isUnreserved(unsigned char c)
{
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

} // namespace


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
    if (isUnreserved(u)) href += c;
    else appendFormat(href, "%%%02X", u);
  }
  href += "/";
  return href;
}


std::string urlHost(const std::string& address)
{
  // two colons or more: an IPv6 address (a host name with a port has one)
  if (std::count(address.begin(), address.end(), ':') < 2 || address[0] == '[') return address;
  std::string host = "[";
  for (char c : address) {
    if (c == '%') host += "%25";
    else host += c;
  }
  host += "]";
  return host;
}

} // namespace MieleGatewayPaths

} // namespace ruk
