#include "rukutils/json_web_client.hpp"

#include <climits>

#include <json-c/json.h>

#include "rukutils/logger.hpp"

namespace ruk {

JsonWebClient::JsonWebClient(MainLoop& mainLoop) :
  HttpComm(mainLoop)
{}

const char* JsonWebClient::defaultContentType()
{
  return "application/json; charset=UTF-8";
}

bool JsonWebClient::requestJson(const char* url, JsonWebClientCallback callback, const char* method,
  JsonObjectPtr body, const char* contentType, bool saveHeaders)
{
  std::string bodyText = body ? body->toText(0) : "";
  LOG(LOG_DEBUG_LVL, "JsonWebClient: -> sending %s JSON request to %s:\n%s", method ? method : "",
    urlForLog(url).c_str(), bodyText.c_str());
  if (!startRequest(url, HttpCommCallback(), method, bodyText.c_str(), contentType, -1, saveHeaders, false)) {
    return false;
  }
  jsonCallback = std::move(callback);
  return true;
}

bool JsonWebClient::requestReturningJson(const char* url, JsonWebClientCallback callback, const char* method,
  const std::string& body, const char* contentType, bool saveHeaders)
{
  LOG(LOG_DEBUG_LVL, "JsonWebClient: -> sending %s raw data request to %s:\n%s", method ? method : "",
    urlForLog(url).c_str(), body.c_str());
  if (!contentType) contentType = "application/x-www-form-urlencoded";
  if (!startRequest(url, HttpCommCallback(), method, body.c_str(), contentType, -1, saveHeaders, false)) {
    return false;
  }
  jsonCallback = std::move(callback);
  return true;
}

void JsonWebClient::requestCancelled()
{
  // a cancelled request calls nothing; its callback goes last, it may hold this client's owner
  JsonWebClientCallback released;
  released.swap(jsonCallback);
  HttpComm::requestCancelled();
}

void JsonWebClient::requestCompleted()
{
  if (!jsonCallback) {
    HttpComm::requestCompleted();
    return;
  }
  JsonWebClientPtr keepAlive(this);   // the callback may drop the last reference to this client
  // all of the request is taken over first: the callback may start the next one
  JsonWebClientCallback callback;
  callback.swap(jsonCallback);
  std::string text;
  text.swap(response);
  ErrorPtr err = requestError;
  JsonObjectPtr answer;
  // an error status's body is decoded too: it often explains the error
  if (Error::succeeded(err) || err->inDomain(WebError::domain())) answer = decodeAnswer(text, err);
  LOG(LOG_DEBUG_LVL, "JsonWebClient: <- received JSON response (Error=%s), answer:\n%s",
    Error::text(err).c_str(), answer ? answer->toText(0).c_str() : "<none>");
  callback(answer, err);
}

JsonObjectPtr JsonWebClient::decodeAnswer(const std::string& text, ErrorPtr& err)
{
  // parsed, an answer can take fifty times its text and more: weighed before anything is built
  ErrorPtr refused = JsonObject::checkWeight(text.data(), text.size(), maxAnswerWeight);
  if (refused && refused->isError(JsonError::domain(), json_tokener_error_size)) {
    LOG(LOG_WARNING_LVL, "JsonWebClient: answer from %s refused: %s", urlForLog(requestUrl().c_str()).c_str(),
      refused->messageText());
    // an error status stays the error: the answer only explained it
    if (Error::succeeded(err)) err = refused;
    return JsonObjectPtr();
  }
  if (refused) {
    // no plain JSON: not decoded, as any other text that is no JSON
    if (Error::notOK(err)) err->addMessagePrefix("JSON cannot be decoded, probably due to: ");
    else err = refused;
    return JsonObjectPtr();
  }
  json_tokener* tokener = json_tokener_new();
  if (!tokener) return JsonObjectPtr();
  JsonObjectPtr answer;
  const int length = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  json_object* value = json_tokener_parse_ex(tokener, text.c_str(), length);
  json_tokener_error tokenerError = json_tokener_get_error(tokener);
  if (!value && tokenerError == json_tokener_continue) {
    // a bare number or literal is only known complete at the end of the text; what stays
    // incomplete (an empty or cut-off text) still counts as needing more input
    value = json_tokener_parse_ex(tokener, "", 1);
    if (!value) tokenerError = json_tokener_continue;
  }
  if (value) {
    answer = JsonObjectPtr(new JsonObject(value));
  }
  else if (tokenerError != json_tokener_success && tokenerError != json_tokener_continue) {
    if (Error::notOK(err)) err->addMessagePrefix("JSON cannot be decoded, probably due to: ");
    else err = JsonError::err(tokenerError, "%s", json_tokener_error_desc(tokenerError));
  }
  json_tokener_free(tokener);
  return answer;
}

} // namespace ruk
