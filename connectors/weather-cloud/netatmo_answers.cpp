#include "netatmo_answers.hpp"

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

} // namespace ruk
