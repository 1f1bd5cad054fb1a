#include "netatmo_record_index.hpp"

namespace ruk {

namespace {

/// The json-c value of a wrapper, which keeps it to itself: handed into an array of our own, it can be
/// read back from there. Valid while the wrapper lives.
struct json_object* jsonValueOf(const JsonObjectPtr& value)
{
  if (!value) return nullptr;
  struct json_object* carrierValue = json_object_new_array_ext(1);
  if (!carrierValue) return nullptr;
  JsonObjectPtr carrier(new JsonObject(carrierValue));   // takes over the reference
  carrier->appendElement(value);
  return json_object_array_get_idx(carrierValue, 0);
}

} // namespace

std::atomic<uint64_t> NetatmoRecordIndex::readCount{0};

NetatmoRecordIndex::NetatmoRecordIndex(struct json_object* array) :
  indexedLength(json_object_array_length(array))
{
  for (size_t i = 0; i < indexedLength; i++) {
    struct json_object* record = json_object_array_get_idx(array, i);
    struct json_object* id = nullptr;
    if (!json_object_is_type(record, json_type_object)) continue;
    if (!json_object_object_get_ex(record, "_id", &id) || !json_object_is_type(id, json_type_string)) continue;
    // the length keeps characters behind an escaped NUL, as the devices' own ids do
    const std::string_view key(json_object_get_string(id), static_cast<size_t>(json_object_get_string_len(id)));
    // the first record of an id wins
    if (!recordsById.emplace(key, Entry{record, id}).second) continue;
    json_object_get(record);
    json_object_get(id);
  }
  readCount.fetch_add(indexedLength, std::memory_order_relaxed);
}

NetatmoRecordIndex::~NetatmoRecordIndex()
{
  for (const auto& item : recordsById) {
    json_object_put(item.second.id);
    json_object_put(item.second.record);
  }
}

void NetatmoRecordIndex::release(struct json_object* array, void* index)
{
  (void)array;
  delete static_cast<NetatmoRecordIndex*>(index);
}

const NetatmoRecordIndex* NetatmoRecordIndex::of(const JsonObjectPtr& records)
{
  struct json_object* array = jsonValueOf(records);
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
  const NetatmoRecordIndex* index = of(records);
  if (!index) return nullptr;
  auto found = index->recordsById.find(std::string_view(id));
  if (found == index->recordsById.end()) return nullptr;
  return JsonObjectPtr(new JsonObject(json_object_get(found->second.record)));
}

} // namespace ruk
