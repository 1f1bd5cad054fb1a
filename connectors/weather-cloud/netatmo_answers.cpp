#include "netatmo_answers.hpp"

#include "netatmo_answer_limits.hpp"

namespace ruk {

JsonObjectPtr getBodyDevices(JsonObjectPtr answer)
{
  if (!answer) return nullptr;
  JsonObjectPtr body = answer->get("body");
  return body ? body->get("devices") : nullptr;
}

JsonObjectPtr getBodyUserEmail(JsonObjectPtr answer)
{
  if (!answer) return nullptr;
  JsonObjectPtr body = answer->get("body");
  JsonObjectPtr user = body ? body->get("user") : nullptr;
  return user ? user->get("mail") : nullptr;
}

std::string userEmailText(const JsonObjectPtr& mail)
{
  // stored with the account at every scan and shown as a property: no more than a name is kept
  if (!mail || !mail->isType(json_type_string)) return "";
  return cutText(mail->cStringValue(), mail->stringLength(), NetatmoAnswerLimits::maxTextBytes);
}

std::string cutText(const char* chars, size_t length, size_t maxBytes)
{
  if (!chars) return "";
  if (length > maxBytes) {
    length = maxBytes;
    // the lead byte of a sequence goes with the rest of it
    while (length > 0 && (static_cast<unsigned char>(chars[length]) & 0xC0) == 0x80) length--;
  }
  return std::string(chars, length);
}

} // namespace ruk
