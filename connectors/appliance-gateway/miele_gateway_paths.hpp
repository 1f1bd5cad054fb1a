#pragma once

#include <string>

namespace ruk {

/// The gateway hands out the paths that its URLs are built from (its DNS-SD record, the hrefs of its
/// documents, the appliance UIDs of its XML list). None of them may move a URL to another host or
/// out of the gateway's interface, so each is checked before use.
namespace MieleGatewayPaths {

/// The interface path of a DNS-SD record: begins with "/" and is a safe path otherwise.
bool isSafeApiPath(const std::string& path);
/// A document's href, appended to a URL that ends within the gateway's interface: not empty, not
/// beginning with "/", and none of "..", "//", "@", "?", "#", white space or control characters.
bool isSafeHref(const std::string& href);
/// The href of an appliance of the XML list: its UID percent-encoded (all but letters, digits and
/// "-._~"), followed by "/".
std::string uidHref(const std::string& uid);
/// An address the user may configure for the gateway: a host name, an IPv4 address or an IPv6
/// address in brackets, each optionally followed by ":" and a port (1 to 65535).
bool isGatewayAddress(const std::string& address);
/// The address as it stands between "http://" and the path: an IPv6 address in brackets (a zone's
/// "%" as "%25"); anything else unchanged.
std::string urlHost(const std::string& address);
/// The text with every control character as "?", for log lines: the gateway's texts and a stored
/// address may hold any bytes.
std::string printable(const std::string& text);

} // namespace MieleGatewayPaths

} // namespace ruk
