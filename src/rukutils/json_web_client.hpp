#pragma once

#include <functional>
#include <string>

#include "rukutils/http_comm.hpp"
#include "rukutils/json_object.hpp"

namespace ruk {

class JsonWebClient;
using JsonWebClientPtr = boost::intrusive_ptr<JsonWebClient>;

/// Called on the main loop with the decoded answer (null when there is none) and the outcome.
using JsonWebClientCallback = std::function<void(JsonObjectPtr answer, ErrorPtr error)>;

/// An HTTP client that sends JSON (or any raw body) and hands the answer back decoded as JSON, for
/// HTTP error statuses too.
class JsonWebClient : public HttpComm
{
public:
  explicit JsonWebClient(MainLoop& mainLoop);

  /// Sends the plain JSON text of body (no body when null); false while another request runs or
  /// when url is null, and then the running request keeps its own callback.
  bool requestJson(const char* url, JsonWebClientCallback callback, const char* method, JsonObjectPtr body,
    const char* contentType = nullptr, bool saveHeaders = false);
  /// The same with a raw body; without a content type it goes as a form.
  bool requestReturningJson(const char* url, JsonWebClientCallback callback, const char* method,
    const std::string& body, const char* contentType = nullptr, bool saveHeaders = false);

  /// The most heap that parsing an answer may take (JsonObject::weigh), in bytes; an answer that would
  /// take more ends its request with a JsonError before it is parsed.
  void setAnswerWeightLimit(size_t bytes) { maxAnswerWeight = bytes; }

  static constexpr size_t defaultAnswerWeightLimit = 4 * 1024 * 1024;

protected:
  const char* defaultContentType() override;
  void requestCompleted() override;
  void requestCancelled() override;

private:
  /// The answer decoded; null for an empty or incomplete text. A text that is not JSON, or would take
  /// too much parsed, sets or extends err.
  JsonObjectPtr decodeAnswer(const std::string& text, ErrorPtr& err);

  JsonWebClientCallback jsonCallback;   // of the running request; empty when none
  size_t maxAnswerWeight = defaultAnswerWeightLimit;
};

} // namespace ruk
