#pragma once

// Stand-ins for what an addressable entity talks to, for tests of entities and of whatever routes
// requests to them: a vDC API connection and request that record what is sent, a host that offers a
// session on such a connection, and an entity with a few properties of its own.
// Header-only, so that any test program linking rukvdc can use it.

#include <string>
#include <vector>

#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/host/kv_addressable.hpp"

namespace ruk {

/// A connection without socket that records every request and notification sent on it. Its values
/// are of the protobuf form unless `jsonEncoding` is set.
class FakeApiConnection : public VdcApiConnection
{
public:
  struct Sent
  {
    std::string method;
    ApiValuePtr params;
    VdcApiResponseCallback responseHandler;   // empty for notifications
  };

  explicit FakeApiConnection(int version = 3, bool json = false) : jsonEncoding(json) { setApiVersion(version); }

  SocketCommPtr socketConnection() override { return SocketCommPtr(); }

  ErrorPtr sendRequest(const std::string& method, ApiValuePtr params, VdcApiResponseCallback responseHandler) override
  {
    sent.push_back(Sent{method, params, responseHandler});
    return sendError;
  }

  void closeAfterSend() override { closeRequested = true; }

  ApiValuePtr newApiValue() override
  {
    if (jsonEncoding) return new JsonApiValue;
    return new PbufApiValue;
  }

  /// Rendering of the last sent parameters, "" when nothing was sent.
  std::string lastParams() const
  {
    if (sent.empty() || !sent.back().params) return "";
    return sent.back().params->description();
  }

  bool jsonEncoding;
  ErrorPtr sendError;              // what sendRequest answers
  bool closeRequested = false;
  std::vector<Sent> sent;
};
using FakeApiConnectionPtr = boost::intrusive_ptr<FakeApiConnection>;

/// A received method call whose answer is recorded instead of sent.
class FakeApiRequest : public VdcApiRequest
{
public:
  explicit FakeApiRequest(VdcApiConnectionPtr conn, const std::string& idText = "1") : apiConnection(conn), id(idText) {}

  std::string requestId() override { return id; }
  VdcApiConnectionPtr connection() override { return apiConnection; }

  ErrorPtr sendResult(ApiValuePtr result) override
  {
    answered++;
    answerResult = result;
    return ErrorPtr();
  }

  ErrorPtr sendError(uint32_t code, std::string message, ApiValuePtr errorData, VdcErrorType type,
    std::string userFacingMessage) override
  {
    (void)errorData;
    (void)type;
    (void)userFacingMessage;
    answered++;
    errorCode = code;
    errorMessage = message;
    return ErrorPtr();
  }
  using VdcApiRequest::sendError;

  VdcApiConnectionPtr apiConnection;
  std::string id;
  int answered = 0;               // number of answers sent
  ApiValuePtr answerResult;       // of the last result answer
  uint32_t errorCode = 0;         // of the last error answer; 0 when none
  std::string errorMessage;
};
using FakeApiRequestPtr = boost::intrusive_ptr<FakeApiRequest>;

/// A host for entities under test: a session on a fake connection (or none), an icon directory and
/// the host texts.
class TestAddressableHost : public AddressableHost
{
public:
  VdcApiConnectionPtr getSessionConnection() override { return session; }

  bool sendApiRequest(const std::string& method, ApiValuePtr params, VdcApiResponseCallback responseHandler) override
  {
    if (!session) return false;
    return Error::succeeded(session->sendRequest(method, params, responseHandler));
  }

  const char* getIconDir() override { return iconDir.c_str(); }
  std::string modelVersion() const override { return hostModelVersion; }
  std::string configURL() const override { return hostConfigURL; }

  FakeApiConnectionPtr session;    // null: no session
  std::string iconDir;             // ends in "/" or is empty
  std::string hostModelVersion;
  std::string hostConfigURL;
};

/// An entity with settable texts and presence, a group "x-test-settings" of two own values behind the
/// common properties, and a method "x-test-echo" that records its parameters.
class TestAddressable : public KvAddressable
{
public:
  explicit TestAddressable(AddressableHost* host, const char* uidText = "0123456789ABCDEF0123456789ABCDEF01") :
    KvAddressable(host)
  {
    kvUid.setAsString(uidText);
  }

  // ---- texts
  std::string model = "test model";
  std::string uid = "test-model-uid";
  std::string guid;
  std::string vendor;
  std::string extraInfo;
  std::string statusText = "fine";
  int opLevel = -1;
  bool present = true;
  std::string iconName = "unknown";

  std::string modelName() const override { return model; }
  std::string modelUID() const override { return uid; }
  const char* entityType() const override { return "testEntity"; }
  std::string hardwareGUID() const override { return guid; }
  std::string vendorName() const override { return vendor; }
  std::string getExtraInfo() const override { return extraInfo; }
  std::string getStatusText() const override { return statusText; }
  int opStateLevel() const override { return opLevel; }
  std::string description() const override { return "test entity " + shortDesc(); }
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override
  {
    return getIcon(iconName.c_str(), icon, withData, resolutionPrefix);
  }
  void checkPresence(PresenceCallback presenceResultHandler) override { presenceResultHandler(present); }

  void setAnnounced(bool isAnnounced) { announced = isAnnounced ? MainLoop::now() + 1 : 0; }

  // ---- own properties
  std::string color = "red";
  uint64_t level = 3;
  std::vector<PropertyAccessMode> writeModes;     // of every write that reached accessValue
  std::string echoedMethod;
  ApiValuePtr echoedParams;

  static const char& settingsKey() { static char key; return key; }

  static const PropertyTableRow* ownRows()
  {
    static const PropertyTableRow rows[] = {
      {"x-test-settings", apiValueObject, 0, &settingsKey()},
    };
    return rows;
  }

  static const PropertyTableRow* settingsRows()
  {
    static const PropertyTableRow rows[] = {
      {"color", apiValueString, 0, &settingsKey()},
      {"level", apiValueUint64, 1, &settingsKey()},
    };
    return rows;
  }

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (parentDescriptor->hasObjectKey(&settingsKey())) return 2;
    return KvAddressable::propertyCount(domain, parentDescriptor) + 1;
  }

  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (parentDescriptor->hasObjectKey(&settingsKey())) {
      if (propIndex < 0 || propIndex > 1) return PropertyDescriptorPtr();
      return new StaticPropertyDescriptor(&settingsRows()[propIndex], parentDescriptor);
    }
    int inherited = KvAddressable::propertyCount(domain, parentDescriptor);
    if (propIndex < inherited) return KvAddressable::descriptorAt(propIndex, domain, parentDescriptor);
    if (propIndex > inherited) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&ownRows()[0], parentDescriptor);
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    if (descriptor->hasObjectKey(&settingsKey())) return this;
    return KvAddressable::subContainer(descriptor, domain);
  }

  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    if (mode != accessRead) writeModes.push_back(mode);
    if (!descriptor->hasObjectKey(&settingsKey())) return KvAddressable::accessValue(mode, value, descriptor);
    bool read = mode == accessRead;
    if (descriptor->fieldKey() == 0) {
      if (read) value->setStringValue(color);
      else color = value->stringValue();
      return true;
    }
    if (read) value->setUint64Value(level);
    else level = value->uint64Value();
    return true;
  }

  ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params) override
  {
    if (method == "x-test-echo") {
      echoedMethod = method;
      echoedParams = params;
      methodCompleted(request, ErrorPtr());
      return ErrorPtr();
    }
    return KvAddressable::handleMethod(request, method, params);
  }
};
using TestAddressablePtr = boost::intrusive_ptr<TestAddressable>;

} // namespace ruk
