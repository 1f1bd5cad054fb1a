// libFuzzer target: arbitrary bytes as the weather cloud could answer them. Every input goes through
// every reader, so one corpus file serves all:
// - the enumerator takes it as the stations answer and as the coach answer (e-mail address stored,
//   devices created, the oldest station's outdoor module marked);
// - every device created is configured and gets the input's "devices" array as a poll would hand
//   it, twice (trend and battery changes, presence), and a poll without devices;
// - the cloud client takes it as the token endpoint's answer, with and without a transport error;
// - the value count that bounds what an answer may cost is never below what parsing builds, and
//   parsing never takes more heap than the text's weight (JsonObject::weigh) says, at any moment of
//   the parse, whether it succeeds or not.
// The account is stored in a real parameter store in the fuzz scratch directory.

#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "fuzz_fixture.hpp"
#include "netatmo_answers.hpp"
#include "netatmo_comm.hpp"
#include "netatmo_device.hpp"
#include "netatmo_device_enumerator.hpp"
#include "netatmo_vdc.hpp"
#include "pellix_vdc_host.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/json_object.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUK_ALLOCATOR_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RUK_ALLOCATOR_HOOKS 1
#endif
#ifdef RUK_ALLOCATOR_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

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

/// The values of a parsed tree as JsonObject::countValues counts them: a member is its name and its value.
size_t treeValues(JsonObjectPtr value)
{
  if (!value) return 1;   // JSON null
  size_t count = 1;
  if (value->isType(json_type_array)) {
    for (int i = 0; i < value->elementCount(); i++) count += treeValues(value->elementAt(i));
  }
  else if (value->isType(json_type_object) && value->rewindMembers()) {
    std::string key;
    JsonObjectPtr member;
    while (value->nextMember(key, member)) count += 1 + treeValues(member);
  }
  return count;
}

#ifdef RUK_ALLOCATOR_HOOKS
/// The heap held at most while metering on this thread, each allocation rounded up to the chunk
/// glibc's 64-bit allocator gives it, which the weight is in.
struct HeapMeter
{
  static size_t chunk(size_t bytes)
  {
    if (bytes >= 128 * 1024) return (bytes + 16 + 4095) & ~size_t(4095);
    return bytes + 8 + 15 < 32 ? 32 : (bytes + 8 + 15) & ~size_t(15);
  }
  static void allocated(const volatile void*, size_t bytes)
  {
    if (!metering) return;
    current += chunk(bytes);
    if (current > peak) peak = current;
  }
  static void released(const volatile void* ptr)
  {
    if (!metering || !ptr || !__sanitizer_get_ownership(const_cast<const void*>(ptr))) return;
    current -= chunk(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
  }
  static thread_local bool metering;
  static thread_local size_t current;
  static thread_local size_t peak;
};
thread_local bool HeapMeter::metering = false;
thread_local size_t HeapMeter::current = 0;
thread_local size_t HeapMeter::peak = 0;
#endif

/// The text parsed; aborts when parsing took more heap than its weight.
JsonObjectPtr parseWithinWeight(const std::string& text, ErrorPtr& parseError)
{
  const size_t weight = JsonObject::weigh(text.data(), text.size(), JsonObject::notPlainJson - 1);
#ifdef RUK_ALLOCATOR_HOOKS
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(HeapMeter::allocated, HeapMeter::released);
  if (!hooked) abort();
  HeapMeter::current = 0;
  HeapMeter::peak = 0;
  HeapMeter::metering = true;
#endif
  JsonObjectPtr parsed = JsonObject::parseText(text.c_str(), static_cast<ssize_t>(text.size()), &parseError);
#ifdef RUK_ALLOCATOR_HOOKS
  HeapMeter::metering = false;
  if (weight != JsonObject::notPlainJson && HeapMeter::peak > weight) abort();
#else
  (void)weight;
#endif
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
  const size_t counted = JsonObject::countValues(text.data(), text.size(), size);
  if (counted != JsonObject::notPlainJson && Error::succeeded(parseError) && treeValues(parsed) > counted) abort();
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

  // the token answer: renewed, refused or unusable; the account must stay usable or be cleared
  comm.tokenAnswer(text, ErrorPtr(), [](ErrorPtr) {});
  comm.tokenAnswer(text, HttpCommError::err(HttpCommError::noConnection, "fuzz"), [](ErrorPtr) {});
  comm.tokenAnswer(text, WebError::fromStatus(500, "fuzz"), [](ErrorPtr) {});
  if (Error::notOK(comm.setAccountData(AccountData{"access", "refresh", "", "client", "secret"}))) abort();
  return 0;
}
