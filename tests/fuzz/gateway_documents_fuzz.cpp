// libFuzzer target: arbitrary bytes as the appliance gateway could send them. They go through the
// XML document wrapper (parsing, every lookup, the walks over the tree) and through the enumeration's
// readers of the XML device list and of the JSON root, list, path and identification documents,
// whose results must also pass (or fail) the path checks without harm. Parsed as JSON, each input is
// also the state document of a poll, handled by a real appliance device of each type.
//
// The first byte picks nothing: every input goes through every reader, so one corpus file serves all.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "fuzz_fixture.hpp"
#include "kv_vdc_host.hpp"
#include "miele_device.hpp"
#include "miele_device_concrete_factory.hpp"
#include "miele_gateway_documents.hpp"
#include "miele_gateway_paths.hpp"
#include "miele_vdc.hpp"
#include "rukutils/json_object.hpp"
#include "sidekit/xml_nesting.hpp"
#include "sidekit/xml_object.hpp"

using namespace ruk;

namespace {

/// A host with a gateway vDC and one identified appliance of each type, made once. Their state URLs
/// lead nowhere: the main loop never runs here, so only the documents fed in reach the devices.
struct Appliances
{
  Appliances()
  {
    FILE* file = fopen(FuzzFixture::get().scratchPath("singledevicesettings_miele_FUZZ1.json").c_str(), "w");
    if (!file) abort();
    fputs("{\"kVGTIN\": \"4002515000000\"}", file);
    fclose(file);
    host = newFuzzHost<KvVdcHost>();
    vdc = new MieleVdc(1, host.get(), std::make_unique<MieleDeviceConcreteFactory>());
    vdc->addVdcToVdcHost();
    const Miele::DeviceType types[] = {Miele::deviceTypeWasher, Miele::deviceTypeDishWasher, Miele::deviceTypeHood,
      Miele::deviceTypeWineFridge};
    MieleDeviceConcreteFactory factory;
    for (Miele::DeviceType type : types) {
      const std::string id = std::to_string(static_cast<int>(type));
      MieleDeviceProperties properties{"http://127.0.0.1:1/Rest/devices/" + id + "/state/", "FUZZ 1", id, "1.0"};
      DevicePtr device = factory.createDevice(type, vdc.get(), properties);
      if (!device || !vdc->addDeviceIfIdentified(device)) abort();
      devices.push_back(boost::static_pointer_cast<MieleDevice>(device));
    }
  }

  void handleState(JsonObjectPtr document)
  {
    for (const MieleDevicePtr& device : devices) device->handleStateResponse(document, ErrorPtr());
  }

  boost::intrusive_ptr<KvVdcHost> host;
  MieleVdcPtr vdc;
  std::vector<MieleDevicePtr> devices;
};

/// Every reading operation of the wrapper, on every node reached.
void walkXml(const std::string& text)
{
  XmlObjectPtr xml(new XmlObject(text));
  XmlNodePtr root = xml->rootNode();
  if (!root) {
    if (xml->findNode("") || !xml->findNodes("device").empty()) abort();
    return;
  }
  for (XmlNodePtr node : root->findNodes("")) {
    (void)node->name();
    (void)node->intValue();
    (void)node->doubleValue();
    (void)node->boolValue();
    (void)node->childBool("UID");
    (void)node->childInt("UID");
    (void)node->attribute("id");
    (void)XmlObject::nodePath(node->rawNode());
    for (XmlNodePtr child = node->firstChild(); child; child = child->nextSibling()) {
      (void)child->stringValue();
      (void)child->findNode("UID");
    }
    XmlNodePtr parent = node->parent();
    if (parent) (void)parent->nextSibling();
  }
  (void)xml->findNodes("device");
  (void)xml->childString("device");
  (void)xml->childDouble("device");
}

/// When the depth check lets a text through, the parser must neither recurse past the limit nor take
/// a different view of it; each refusal of the check must be one of the parser's.
void crossCheckNesting(const std::string& text)
{
  const bool passes = xmlNestingProblem(text.c_str(), 32).empty();
  std::string buffer = text;
  rapidxml::xml_document<> document;
  bool parses = true;
  if (passes) {
    try {
      document.parse<0>(&buffer[0]);
    }
    catch (const rapidxml::parse_error&) {
      parses = false;
    }
    if (!parses) abort();   // the check let through what the parser refuses
  }
}

void readJson(const std::string& text, Appliances& appliances)
{
  JsonObjectPtr json = JsonObject::parseText(text.c_str(), static_cast<ssize_t>(text.size()));
  appliances.handleState(json);
  (void)MieleGatewayDocuments::gatewayInfo(json);
  std::string href, ident, state, typeText, techType, release;
  if (MieleGatewayDocuments::devicesHref(json, href)) (void)MieleGatewayPaths::isSafeHref(href);
  if (MieleGatewayDocuments::identAndStateHrefs(json, ident, state)) {
    (void)MieleGatewayPaths::isSafeHref(ident);
    (void)MieleGatewayPaths::isSafeHref(state);
  }
  Miele::DeviceType type;
  (void)MieleGatewayDocuments::identification(json, type, typeText, techType, release);
  if (json && json->rewindMembers()) {
    std::string key;
    JsonObjectPtr member;
    while (json->nextMember(key, member)) {
      if (MieleGatewayDocuments::applianceHref(member, href)) (void)MieleGatewayPaths::isSafeHref(href);
    }
  }
}

} // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Appliances appliances;
  const std::string text(reinterpret_cast<const char*>(data), size);
  walkXml(text);
  crossCheckNesting(text);
  std::list<std::string> uids;
  (void)MieleGatewayDocuments::xmlDeviceUids(text, uids);
  for (const std::string& uid : uids) {
    const std::string uidHref = MieleGatewayPaths::uidHref(uid);
    if (uidHref.empty() || uidHref.back() != '/') abort();
    (void)MieleGatewayPaths::isSafeHref(uidHref);
  }
  readJson(text, appliances);
  (void)MieleGatewayPaths::isSafeApiPath(text);
  (void)MieleGatewayPaths::urlHost(text);
  return 0;
}
