#include "netatmo_record_index.hpp"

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
  // only a string's own characters are read: json_object_get_string of anything else would render it
  // into a buffer kept with the answer (a number of 100 KB as 100 KB), and a number past 64 bits reads
  // as the same clamped value whatever its digits. The length keeps characters behind an escaped NUL.
  if (!json_object_is_type(id, json_type_string)) return false;
  const int length = json_object_get_string_len(id);
  if (length <= 0 || static_cast<size_t>(length) > maxIdBytes) return false;
  text.assign(json_object_get_string(id), static_cast<size_t>(length));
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
  // such an id is in no index: no need to build one, nor to hash the text
  if (!isDeviceId(id)) return nullptr;
  const NetatmoRecordIndex* index = of(records);
  if (!index) return nullptr;
  auto found = index->recordsById.find(id);
  if (found == index->recordsById.end()) return nullptr;
  return JsonObjectPtr(new JsonObject(json_object_get(found->second)));
}

} // namespace ruk
