#pragma once

// Test support for the vDC API transport (its end-to-end test server, fuzz target and benchmark), not
// part of the library: an entity with a small property tree and a request handler that serves it the
// way a host would, so that every message path of a connection runs.

#include <string>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

class VdcApiTestEntity
{
public:
  /// 17 bytes, the identifier the test entity answers "hello" with.
  static std::string uidBytes() { return std::string("\x5a\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01", 17); }

  VdcApiTestEntity() : properties(new PbufApiValue)
  {
    properties->setType(apiValueObject);
    properties->add("name", properties->newString("test entity"));
    properties->add("count", properties->newUint64(42));
    properties->add("offset", properties->newInt64(-7));
    properties->add("temperature", properties->newDouble(21.5));
    properties->add("active", properties->newBool(true));
    properties->add("serial", properties->newBinary(std::string("\x01\x02\xfe", 3)));
    ApiValuePtr output = properties->newObject();
    output->add("channel", properties->newUint64(1));
    output->add("label", properties->newString("main"));
    properties->add("output", output);
  }

  /// The property tree answered and written; an object.
  ApiValuePtr properties;

  /// The members of `tree` that `query` names: a null query member gives the whole member, an object
  /// narrows down into an object member, and unknown names are left out.
  static ApiValuePtr readProperties(ApiValuePtr query, ApiValuePtr tree, ApiValuePtr answer)
  {
    answer->setType(apiValueObject);
    if (!query || !query->isType(apiValueObject)) return answer;
    std::string name;
    ApiValuePtr selector;
    query->rewindMembers();
    while (query->nextMember(name, selector)) {
      ApiValuePtr member = tree->get(name);
      if (!member) continue;
      ApiValuePtr part = answer->newValue(apiValueNull);
      if (selector && selector->isType(apiValueObject) && member->isType(apiValueObject)) {
        readProperties(selector, member, part);
      }
      else {
        part->assignFrom(member);
      }
      answer->add(name, part);
    }
    return answer;
  }

  /// Writes the members of `values` into `tree`, merging objects into objects.
  static void writeProperties(ApiValuePtr values, ApiValuePtr tree)
  {
    if (!values || !values->isType(apiValueObject)) return;
    std::string name;
    ApiValuePtr value;
    values->rewindMembers();
    while (values->nextMember(name, value)) {
      ApiValuePtr member = tree->get(name);
      if (member && member->isType(apiValueObject) && value->isType(apiValueObject)) {
        writeProperties(value, member);
        continue;
      }
      ApiValuePtr copy = tree->newValue(apiValueNull);
      copy->assignFrom(value);
      tree->add(name, copy);
    }
  }

  /// Serves getProperty, setProperty, hello, bye, ping, remove and a few genericRequest methods that
  /// let a test make the connection send calls, notifications, errors and oversized answers.
  void handleRequest(VdcApiConnectionPtr connection, VdcApiRequestPtr request, const std::string& method,
    ApiValuePtr params)
  {
    if (!request) {
      handleNotification(connection, method, params);
      return;
    }
    ErrorPtr err = handleMethod(connection, request, method, params);
    if (err) request->sendStatus(err);
  }

private:
  ApiValuePtr newValue(VdcApiRequestPtr request)
  {
    ApiValuePtr value = request->newApiValue();
    return value ? value : ApiValuePtr(new PbufApiValue);
  }

  /// An error to send, or null when the request was answered.
  ErrorPtr handleMethod(VdcApiConnectionPtr connection, VdcApiRequestPtr request, const std::string& method,
    ApiValuePtr params)
  {
    if (method == "hello") {
      ApiValuePtr result = newValue(request);
      result->setType(apiValueObject);
      result->add("kVUID", result->newBinary(uidBytes()));
      request->sendResult(result);
      return ErrorPtr();
    }
    if (method == "getProperty") {
      ApiValuePtr answer = readProperties(params->get("query"), properties, newValue(request));
      request->sendResult(answer);
      return ErrorPtr();
    }
    if (method == "setProperty") {
      writeProperties(params->get("properties"), properties);
      request->sendResult(params);   // data on a method answered by a generic response
      return ErrorPtr();
    }
    if (method == "bye") {
      request->sendResult(ApiValuePtr());
      connection->closeAfterSend();
      return ErrorPtr();
    }
    if (method == "ping" || method == "remove") return Error::ok();
    if (method == "genericRequest") {
      ApiValuePtr name = params->get("methodname");
      return handleGenericRequest(connection, request, name ? name->stringValue() : "", params->get("params"));
    }
    return VdcApiError::err(405, "unknown method '%s'", method.c_str());
  }

  ErrorPtr handleGenericRequest(VdcApiConnectionPtr connection, VdcApiRequestPtr request, const std::string& name,
    ApiValuePtr args)
  {
    if (!args) args = newValue(request);
    if (name == "echo") {
      request->sendResult(args);
      return ErrorPtr();
    }
    if (name == "fail") {
      // answers with the error the arguments describe
      ApiValuePtr code = args->get("code");
      ApiValuePtr message = args->get("message");
      ApiValuePtr type = args->get("type");
      ApiValuePtr user = args->get("user");
      return ErrorPtr(new VdcApiError(code ? code->int32Value() : 500,
        message ? message->stringValue().c_str() : "", static_cast<VdcErrorType>(type ? type->uint8Value() & 3 : 0),
        user ? user->stringValue() : ""));
    }
    if (name == "makeBig") {
      // a property too long for any answer frame
      ApiValuePtr size = args->get("size");
      properties->add("big", properties->newString(std::string(size ? size->uint32Value() % 200000 : 0, 'x')));
      return Error::ok();
    }
    if (name == "callVkvm") {
      // answers, then sends `count` method calls; each answer is reported back by a notification
      ApiValuePtr count = args->get("count");
      ApiValuePtr method = args->get("method");
      request->sendResult(ApiValuePtr());
      for (uint32_t i = 0; i < (count ? count->uint32Value() % 10 : 1); i++) {
        callVkvm(connection, method ? method->stringValue() : "identify");
      }
      return ErrorPtr();
    }
    if (name == "notify") {
      ApiValuePtr notification = args->newValue(apiValueObject);
      notification->add("kVUID", notification->newBinary(uidBytes()));
      notification->add("changedproperties", args);
      request->sendResult(ApiValuePtr());
      connection->sendRequest("pushNotification", notification);
      return ErrorPtr();
    }
    if (name == "unsendable") {
      return connection->sendRequest("unsendable", args);
    }
    if (name == "closeAfterSend") {
      request->sendResult(ApiValuePtr());
      connection->closeAfterSend();
      return ErrorPtr();
    }
    return VdcApiError::err(501, "unknown generic method '%s'", name.c_str());
  }

  void callVkvm(VdcApiConnectionPtr connection, const std::string& method)
  {
    ApiValuePtr params = properties->newObject();
    params->add("kVUID", params->newBinary(uidBytes()));
    connection->sendRequest(method, params,
      [this](VdcApiConnectionPtr c, VdcApiRequestPtr answered, ErrorPtr& error, ApiValuePtr) {
        reportAnswer(c, answered, error);
      });
  }

  /// Tells the vkVM which call got which answer, as a push notification.
  void reportAnswer(VdcApiConnectionPtr connection, VdcApiRequestPtr answered, ErrorPtr& error)
  {
    ApiValuePtr report = properties->newObject();
    report->add("answeredId", report->newString(answered->requestId()));
    report->add("code", report->newInt64(error ? error->codeValue() : 0));
    report->add("message", report->newString(error ? error->messageText() : ""));
    ApiValuePtr notification = properties->newObject();
    notification->add("kVUID", notification->newBinary(uidBytes()));
    notification->add("changedproperties", report);
    connection->sendRequest("pushNotification", notification);
  }

  /// Reports every notification back as a push notification naming it; "ping" gets its "pong".
  void handleNotification(VdcApiConnectionPtr connection, const std::string& method, ApiValuePtr params)
  {
    if (method == "ping") {
      ApiValuePtr pong = properties->newObject();
      pong->add("kVUID", pong->newBinary(uidBytes()));
      connection->sendRequest("pong", pong);
      return;
    }
    ApiValuePtr report = properties->newObject();
    report->add("received", report->newString(method));
    ApiValuePtr kvuid = params ? params->get("kVUID") : ApiValuePtr();
    if (kvuid && kvuid->isType(apiValueArray)) report->add("targets", report->newUint64(kvuid->elementCount()));
    ApiValuePtr notification = properties->newObject();
    notification->add("kVUID", notification->newBinary(uidBytes()));
    notification->add("changedproperties", report);
    connection->sendRequest("pushNotification", notification);
  }
};

} // namespace ruk
