#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <json-c/json.h>

#include "rukutils/json_object.hpp"

namespace ruk {

/// The records of one array of a cloud answer (the "devices" array, or a station's "modules") by
/// their "_id", so that a poll costs its answer once plus a lookup per device, not its answer once per
/// device. Built at the first lookup in the array and kept with the array's json-c value itself (its
/// user data): every device of a poll shares it, and it goes when the answer goes, never later.
class NetatmoRecordIndex
{
public:
  /// An "_id" longer than this names no device. Real ones are MAC addresses of 17 characters; a device
  /// keeps its id (and a module its station's), and every poll looks them up, so an id from the answer
  /// must stay as short as real ones are, whatever the answer's bounds take.
  static constexpr size_t maxIdBytes = 64;

  /// Whether the text can name a device: 1 to maxIdBytes bytes.
  static bool isDeviceId(const std::string& id) { return !id.empty() && id.size() <= maxIdBytes; }
  /// The text by which an "_id" names a device: a string of 1 to maxIdBytes bytes. False for anything
  /// else (none, a number, null, true or false, an object, an array, an empty or a longer string),
  /// which names no device; such a value is never rendered as text, as json-c would render it into a
  /// buffer kept with the answer, beyond what the answer's bounds count.
  static bool deviceIdText(const JsonObjectPtr& id, std::string& text);

  /// The first element of the array whose "_id" is the string id (deviceIdText); null when none
  /// matches, the id names no device or records is no array.
  static JsonObjectPtr find(const JsonObjectPtr& records, const std::string& id);
  /// The index of the array, built at the first call and kept with it; null for anything but an
  /// array. An array that has grown or shrunk since is indexed anew.
  static const NetatmoRecordIndex* of(const JsonObjectPtr& records);
  /// The elements all indexes have read while they were built, since the program started.
  static uint64_t elementsRead() { return readCount.load(std::memory_order_relaxed); }

  /// Records with an "_id" that names a device, a repeated id counted once.
  size_t size() const { return recordsById.size(); }

  ~NetatmoRecordIndex();
  NetatmoRecordIndex(const NetatmoRecordIndex&) = delete;
  NetatmoRecordIndex& operator=(const NetatmoRecordIndex&) = delete;

private:
  explicit NetatmoRecordIndex(struct json_object* array);
  /// json-c's deleter of the user data.
  static void release(struct json_object* array, void* index);

  /// deviceIdText of a json-c value.
  static bool idTextOf(struct json_object* id, std::string& text);

  size_t indexedLength;                                         // the array's length when it was indexed
  // each record with a json-c reference of the index's own, so that an entry stays sound even if the
  // array is changed after indexing; keys of at most maxIdBytes
  std::unordered_map<std::string, struct json_object*> recordsById;

  static std::atomic<uint64_t> readCount;
};

} // namespace ruk
