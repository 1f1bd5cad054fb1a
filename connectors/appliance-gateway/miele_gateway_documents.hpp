#pragma once

#include <list>
#include <string>

#include "miele_types.hpp"
#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"

namespace ruk {

/// Readers of the documents the gateway serves, for the enumeration. Every one takes whatever the
/// gateway sent (null, members missing or JSON null, wrong types) and finds nothing in what it
/// cannot read.
namespace MieleGatewayDocuments {

/// The XML device list nests three levels; anything much deeper is not the gateway's.
constexpr size_t maxXmlNesting = 32;

/// The root document's "Info" text; empty when it has none.
std::string gatewayInfo(JsonObjectPtr root);
/// The root document's "Devices"."href" text; false when there is none.
bool devicesHref(JsonObjectPtr root, std::string& href);

/// The UID texts of the XML device list: of each "device" element under the first top-level
/// "DEVICES" element, its "UID" child's text, in document order; a "device" without "UID" is left
/// out. An error (its message the parser's) for a text that does not parse or nests too deeply.
ErrorPtr xmlDeviceUids(const std::string& text, std::list<std::string>& uids);

/// The "href" member of one member of the JSON device list; false when there is none.
bool applianceHref(JsonObjectPtr listMember, std::string& href);
/// The "Ident"."href" and "State"."href" texts of an appliance's path document; false unless both.
bool identAndStateHrefs(JsonObjectPtr pathDocument, std::string& identHref, std::string& stateHref);
/// "DeviceType", "DeviceIdentLabel"."TechType" and "XKMIdentLabel"."ReleaseVersion" (empty when
/// absent) of an identification; false unless type and tech type are both there.
bool identification(JsonObjectPtr ident, Miele::DeviceType& type, std::string& typeText, std::string& techType,
  std::string& releaseVersion);

} // namespace MieleGatewayDocuments

} // namespace ruk
