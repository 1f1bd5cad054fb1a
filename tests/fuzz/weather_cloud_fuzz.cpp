// libFuzzer target: arbitrary bytes as the weather cloud could answer them. Every input goes through
// every reader, so one corpus file serves all:
// - the enumerator takes it as the stations answer and as the coach answer (e-mail address stored,
//   devices created, the oldest station's outdoor module marked);
// - every device created is configured and gets the input's "devices" array as a poll would hand
//   it, twice (trend and battery changes, presence), and a poll without devices;
// - the cloud client takes it as the token endpoint's answer, with and without a transport error;
// - parsing never takes more heap, at any moment of the parse and whether it succeeds or not, than
//   the text's weight (JsonObject::weigh), by which the client bounds what an answer may cost.
// The account is stored in a real parameter store in the fuzz scratch directory.

#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "fuzz_fixture.hpp"
#include "heap_meter.hpp"
#include "netatmo_answers.hpp"
#include "netatmo_comm.hpp"
#include "netatmo_device.hpp"
#include "netatmo_device_enumerator.hpp"
#include "netatmo_vdc.hpp"
#include "pellix_vdc_host.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/json_object.hpp"

using namespace ruk;

namespace {

struct Setup
{
  Setup()
  {
    host = newFuzzHost<PellixVdcHost>();
    if (!host->paramStore().isAvailable()) abort();
    vdc = new NetatmoVdc(1, host.get());
    vdc->addVdcToVdcHost();
    vdc->initialize(StatusCallback(), false);
    if (!vdc->getComm()) abort();
    if (Error::notOK(vdc->getComm()->setAccountData(AccountData{"access", "refresh", "", "client", "secret"}))) abort();
  }

  boost::intrusive_ptr<PellixVdcHost> host;
  boost::intrusive_ptr<NetatmoVdc> vdc;   // goes before the host
};

Setup& setup()
{
  static Setup instance;
  return instance;
}

/// The text parsed; aborts when parsing took more heap than its weight (where the heap can be metered).
JsonObjectPtr parseWithinWeight(const std::string& text, ErrorPtr& parseError)
{
  const size_t weight = JsonObject::weigh(text.data(), text.size(), JsonObject::notPlainJson - 1);
  if (HeapMeter::available && !HeapMeter::start()) abort();
  JsonObjectPtr parsed = JsonObject::parseText(text.c_str(), static_cast<ssize_t>(text.size()), &parseError);
  HeapMeter::stop();
  if (HeapMeter::available && weight != JsonObject::notPlainJson && HeapMeter::peak() > weight) abort();
  return parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Setup& s = setup();
  NetatmoComm& comm = *s.vdc->getComm();
  const std::string text(reinterpret_cast<const char*>(data), size);
  ErrorPtr parseError;
  JsonObjectPtr parsed = parseWithinWeight(text, parseError);
  JsonObjectPtr devicesArray = getBodyDevices(parsed);

  {
    NetatmoDeviceEnumerator enumerator(s.vdc.get(), comm);
    enumerator.takeStationsAnswer(text);
    enumerator.takeHomeCoachAnswer(text);
    for (const DevicePtr& device : enumerator.getDevices()) {
      NetatmoDevice* weatherDevice = dynamic_cast<NetatmoDevice*>(device.get());
      if (!weatherDevice) abort();
      weatherDevice->configureDevice();
      weatherDevice->updateData(devicesArray);
      weatherDevice->updateData(devicesArray);
      weatherDevice->updateData(JsonObjectPtr());
      (void)weatherDevice->description();
      (void)weatherDevice->hardwareGUID();
      weatherDevice->checkPresence([](bool) {});
    }
  }

  // an error answer of the data endpoints: a usage limit is told from its "error" alone
  (void)NetatmoComm::isUsageLimit(text, WebError::fromStatus(403, "fuzz"));
  std::string member;
  (void)topLevelMemberText(text, "error", member);

  // the token answer: renewed, refused or unusable; the account must stay usable or be cleared
  comm.tokenAnswer(text, ErrorPtr(), [](ErrorPtr) {});
  comm.tokenAnswer(text, HttpCommError::err(HttpCommError::noConnection, "fuzz"), [](ErrorPtr) {});
  comm.tokenAnswer(text, WebError::fromStatus(500, "fuzz"), [](ErrorPtr) {});
  if (Error::notOK(comm.setAccountData(AccountData{"access", "refresh", "", "client", "secret"}))) abort();
  return 0;
}
