/*
 * Reads the fields the enumeration needs from the gateway's documents: the info text, the device
 * list's href, each appliance's href and ident and state hrefs, its identification, and the UIDs
 * of the XML device list. The JSON readers return false or empty text for null input and for
 * missing or JSON-null members. The XML reader copies the text, rejects input that nests too
 * deeply, parses it, and collects the UID children of the first DEVICES element.
 */
#include "miele_gateway_documents.hpp"

#include <cstring>
#include <memory>

#include <rapidxml/rapidxml.hpp>

#include "sidekit/xml_nesting.hpp"

namespace ruk {

namespace MieleGatewayDocuments {

namespace {

/// The member's "href" text; false when the member or its href is missing or JSON null.
bool hrefOf(JsonObjectPtr object, const char* member, std::string& href)
{
  // A null member name makes the object itself hold "href". A holder that is not an object yields
  // no "href", as the tests' array and string cases show.
  if (!object) return false;
  JsonObjectPtr holder = member ? object->get(member) : object;
  if (!holder) return false;
  JsonObjectPtr hrefValue = holder->get("href");
  if (!hrefValue) return false;
  // Any JSON value is taken as text, so a numeric href 7 becomes "7".
  href = hrefValue->stringValue();
  return true;
}

} // namespace


std::string gatewayInfo(JsonObjectPtr root)
{
  if (!root) return std::string();
  JsonObjectPtr info = root->get("Info");
  return info ? info->stringValue() : std::string();
}


bool devicesHref(JsonObjectPtr root, std::string& href)
{
  return hrefOf(root, "Devices", href);
}


ErrorPtr xmlDeviceUids(const std::string& text, std::list<std::string>& uids)
{
  // the parser changes its text in place
  std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
  // The copy includes the terminating zero, which the parser needs.
  std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
  // The depth check runs before parsing, so input that is too deep never reaches the parser.
  const std::string nestingProblem = xmlNestingProblem(buffer.get(), maxXmlNesting);
  if (!nestingProblem.empty()) return TextError::err("%s", nestingProblem.c_str());
  rapidxml::xml_document<> document;
  try {
    document.parse<0>(buffer.get());
  }
  catch (const rapidxml::parse_error& e) {
    return TextError::err("%s", e.what());
  }
  rapidxml::xml_node<>* devices = document.first_node("DEVICES");
  // Input with no DEVICES element, including empty text or an HTML page, gives no UIDs and no
  // error.
  if (!devices) return ErrorPtr();
  // Only lower-case "device" children directly under DEVICES count, and each one contributes only
  // its first UID.
  for (rapidxml::xml_node<>* device = devices->first_node("device"); device; device = device->next_sibling("device")) {
    rapidxml::xml_node<>* uid = device->first_node("UID");
    if (uid) uids.push_back(std::string(uid->value(), uid->value_size()));
  }
  return ErrorPtr();
}


bool applianceHref(JsonObjectPtr listMember, std::string& href)
{
  return hrefOf(listMember, nullptr, href);
}


bool identAndStateHrefs(JsonObjectPtr pathDocument, std::string& identHref, std::string& stateHref)
{
  std::string ident, state;
  // Both hrefs are read into locals first, so the outputs stay unchanged unless both are present.
  if (!hrefOf(pathDocument, "Ident", ident) || !hrefOf(pathDocument, "State", state)) return false;
  identHref = ident;
  stateHref = state;
  return true;
}


bool identification(JsonObjectPtr ident, Miele::DeviceType& type, std::string& typeText, std::string& techType,
  std::string& releaseVersion)
{
  if (!ident) return false;
  JsonObjectPtr typeValue = ident->get("DeviceType");
  JsonObjectPtr label = ident->get("DeviceIdentLabel");
  JsonObjectPtr techTypeValue = label ? label->get("TechType") : JsonObjectPtr();
  if (!typeValue || !techTypeValue) return false;
  JsonObjectPtr xkmLabel = ident->get("XKMIdentLabel");
  JsonObjectPtr release = xkmLabel ? xkmLabel->get("ReleaseVersion") : JsonObjectPtr();
  // Text is converted too ("33" gives 33), a non-number gives 0, and the value is not checked
  // against the known types.
  type = static_cast<Miele::DeviceType>(typeValue->int32Value());
  typeText = typeValue->stringValue();
  techType = techTypeValue->stringValue();
  releaseVersion = release ? release->stringValue() : std::string();
  return true;
}

} // namespace MieleGatewayDocuments

} // namespace ruk
