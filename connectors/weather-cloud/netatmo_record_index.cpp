#include "netatmo_record_index.hpp"

#include <cstring>

namespace ruk {

std::atomic<uint64_t> NetatmoRecordIndex::readCount{0};

NetatmoRecordIndex::NetatmoRecordIndex(struct json_object* array) :
  indexedLength(json_object_array_length(array))
{
  for (size_t i = 0; i < indexedLength; i++) {
    struct json_object* record = json_object_array_get_idx(array, i);
    struct json_object* id = nullptr;
    std::string text;
    if (!json_object_is_type(record, json_type_object)) continue;
    if (!json_object_object_get_ex(record, "_id", &id) || !idTextOf(id, text)) continue;
    // the first record of an id wins
    if (!recordsById.emplace(std::move(text), record).second) continue;
    json_object_get(record);
  }
  readCount.fetch_add(indexedLength, std::memory_order_relaxed);
}

bool NetatmoRecordIndex::deviceIdText(const JsonObjectPtr& id, std::string& text)
{
  return id && idTextOf(id->jsonValue(), text);
}

bool NetatmoRecordIndex::idTextOf(struct json_object* id, std::string& text)
{
  // An object or an array names no device: its text would be a serialised copy of it, which the
  // answer's bounds do not count. An id is otherwise taken as the devices took theirs
  // (JsonObject::stringValue): a string with the characters behind an escaped NUL, a number or a
  // literal as its JSON text (a fractional number keeps the text it was written with, however long).
  if (!id || json_object_is_type(id, json_type_object) || json_object_is_type(id, json_type_array)) return false;
  const char* chars = json_object_get_string(id);
  const size_t length = json_object_is_type(id, json_type_string) ? static_cast<size_t>(json_object_get_string_len(id))
                                                                   : (chars ? strlen(chars) : 0);
  if (length > maxIdBytes) return false;
  text.assign(chars ? chars : "", length);
  return true;
}

NetatmoRecordIndex::~NetatmoRecordIndex()
{
  for (const auto& item : recordsById) json_object_put(item.second);
}

void NetatmoRecordIndex::release(struct json_object* array, void* index)
{
  (void)array;
  delete static_cast<NetatmoRecordIndex*>(index);
}

const NetatmoRecordIndex* NetatmoRecordIndex::of(const JsonObjectPtr& records)
{
  struct json_object* array = records ? records->jsonValue() : nullptr;
  if (!json_object_is_type(array, json_type_array)) return nullptr;
  // Nothing else in the system puts user data on an array (json-c itself uses it for numbers only).
  auto* index = static_cast<NetatmoRecordIndex*>(json_object_get_userdata(array));
  if (index && index->indexedLength == json_object_array_length(array)) return index;
  index = new NetatmoRecordIndex(array);
  // an earlier index of the array goes through its deleter here
  json_object_set_userdata(array, index, &NetatmoRecordIndex::release);
  return index;
}

JsonObjectPtr NetatmoRecordIndex::find(const JsonObjectPtr& records, const std::string& id)
{
  // a longer id is in no index: no need to build one, nor to hash the text
  if (id.size() > maxIdBytes) return nullptr;
  const NetatmoRecordIndex* index = of(records);
  if (!index) return nullptr;
  auto found = index->recordsById.find(id);
  if (found == index->recordsById.end()) return nullptr;
  return JsonObjectPtr(new JsonObject(json_object_get(found->second)));
}

} // namespace ruk
