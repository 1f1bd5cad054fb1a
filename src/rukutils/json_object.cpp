/*
 * Wraps a json-c object pointer so that each JsonObject holds exactly one reference and drops it
 * on destruction, while children are handed out in wrappers of their own that take a further
 * reference. Text enters through parseText, which checks UTF-8 and finishes a bare number left at
 * the end of the text; parseWeightBounded runs the text through a JsonWeigher first and refuses it
 * unparsed when it would weigh too much. Files are read whole below a size bound and written to a
 * temporary file that is renamed over the target. Member iteration works on a snapshot of the keys
 * taken by rewindMembers.
 */
#include "rukutils/json_object.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rukutils/json_weigher.hpp"

namespace ruk {

namespace {

// Files at least this large are not loaded: settings files are small, and a runaway file must not
// exhaust a small controller's memory.
constexpr off_t maxJsonFileSize = 200000;

// A null text gives an empty string; each char is cast to unsigned char because tolower is
// undefined for negative values.
std::string lowercased(const char* text)
{
  std::string s = text ? text : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// Only a lowercase x counts, so "0X10" goes to json-c's own conversion; for "0" the test stops at
// the terminator.
bool startsWithHexPrefix(const char* text)
{
  return text && text[0] == '0' && text[1] == 'x';
}

// "a/b/c" gives "a/b", "file" gives "." and "/file" gives "/".
std::string directoryOf(const std::string& path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Partial writes advance through the buffer until all of it is written; EINTR retries, and a write
// of zero bytes becomes EIO so the loop cannot spin; on failure errno is left for the caller.
bool writeAll(int fd, const char* data, size_t length)
{
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

} // namespace

// MARK: construction

JsonObject::JsonObject(struct json_object* obj) : json(obj) {}

JsonObject::JsonObject() : json(json_object_new_object()) {}

JsonObject::~JsonObject()
{
  json_object_put(json);
}

// The parent keeps its own reference, so the wrapper takes another and the child stays valid after
// the parent's wrapper is gone; a null child gives an empty pointer.
JsonObjectPtr JsonObject::wrapChild(struct json_object* child)
{
  if (!child) return JsonObjectPtr();
  return JsonObjectPtr(new JsonObject(json_object_get(child)));
}

JsonObjectPtr JsonObject::newJsonObject()
{
  return JsonObjectPtr(new JsonObject());
}

JsonObjectPtr JsonObject::newArray()
{
  return JsonObjectPtr(new JsonObject(json_object_new_array()));
}

// A wrapper around a null json-c pointer, which json-c reports as json_type_null.
JsonObjectPtr JsonObject::newNull()
{
  return JsonObjectPtr(new JsonObject(nullptr));
}

JsonObjectPtr JsonObject::newBool(bool value)
{
  return JsonObjectPtr(new JsonObject(json_object_new_boolean(value)));
}

JsonObjectPtr JsonObject::newInt32(int32_t value)
{
  return JsonObjectPtr(new JsonObject(json_object_new_int(value)));
}

JsonObjectPtr JsonObject::newInt64(int64_t value)
{
  return JsonObjectPtr(new JsonObject(json_object_new_int64(value)));
}

JsonObjectPtr JsonObject::newDouble(double value)
{
  return JsonObjectPtr(new JsonObject(json_object_new_double(value)));
}

JsonObjectPtr JsonObject::newString(const char* text)
{
  if (!text) return JsonObjectPtr();
  return JsonObjectPtr(new JsonObject(json_object_new_string(text)));
}

JsonObjectPtr JsonObject::newString(const char* text, size_t length)
{
  // json-c takes an int length, so longer texts are refused rather than cut.
  if (!text || length > INT_MAX) return JsonObjectPtr();
  return JsonObjectPtr(new JsonObject(json_object_new_string_len(text, static_cast<int>(length))));
}

JsonObjectPtr JsonObject::newString(const std::string& text, bool emptyIsNull)
{
  if (text.empty() && emptyIsNull) return JsonObjectPtr();
  return newString(text.c_str(), text.size());
}

// MARK: parsing and files

JsonObjectPtr JsonObject::parseText(const char* text, ssize_t length, ErrorPtr* error)
{
  if (!text) text = "";
  // A negative length means the text is NUL-terminated.
  if (length < 0) length = static_cast<ssize_t>(std::strlen(text));
  struct json_tokener* tokener = json_tokener_new();
  if (!tokener) {
    if (error) *error = JsonError::err(json_tokener_error_size, "at offset 0: out of memory");
    return JsonObjectPtr();
  }
  // Network texts are checked to be UTF-8, so no malformed text travels on into API answers.
  json_tokener_set_flags(tokener, JSON_TOKENER_VALIDATE_UTF8);
  // Text beyond INT_MAX - 1 bytes is never handed to the tokener.
  int usableLength = length > INT_MAX - 1 ? INT_MAX - 1 : static_cast<int>(length);
  struct json_object* obj = json_tokener_parse_ex(tokener, text, usableLength);
  enum json_tokener_error tokenerError = json_tokener_get_error(tokener);
  // Taken before the extra blank is fed, so the offset refers to the caller's text.
  size_t errorOffset = json_tokener_get_parse_end(tokener);
  // For "42" the tokener answers continue; the blank ends the number and 42 is returned. For "[1"
  // it still answers continue, so the error reported is json_tokener_continue.
  if (!obj && tokenerError == json_tokener_continue) {
    // A bare number at the very end of the text only ends at a following character; the end of the
    // text is such an end. Anything still open after it stays incomplete.
    struct json_object* finished = json_tokener_parse_ex(tokener, " ", 1);
    if (json_tokener_get_error(tokener) == json_tokener_success) {
      obj = finished;
      tokenerError = json_tokener_success;
    }
  }
  json_tokener_free(tokener);
  if (obj) return JsonObjectPtr(new JsonObject(obj));
  // a literal null is a complete value, and JSON null is a null pointer here as everywhere
  if (tokenerError == json_tokener_success) return JsonObjectPtr();
  // The message reads like "at offset 3: " followed by json-c's description of the error.
  if (error) {
    *error = JsonError::err(tokenerError, "at offset %d: %s", static_cast<int>(errorOffset),
                            json_tokener_error_desc(tokenerError));
  }
  return JsonObjectPtr();
}

// The weigher sees the whole text before json-c allocates anything, so a refused text costs no
// parsed value.
JsonObjectPtr JsonObject::parseWeightBounded(const char* text, size_t length, size_t maxWeight, ErrorPtr* error)
{
  if (!text) text = "";
  ErrorPtr refused = checkWeight(text, length, maxWeight);
  if (refused) {
    if (error) *error = refused;
    return JsonObjectPtr();
  }
  // Lengths above SSIZE_MAX are clamped so the signed parameter of parseText stays non-negative.
  return parseText(text, length > SSIZE_MAX ? SSIZE_MAX : static_cast<ssize_t>(length), error);
}

size_t JsonObject::weigh(const char* text, size_t length, size_t limit)
{
  JsonWeigher weigher(limit);
  if (text) weigher.add(text, length);
  return weigher.weightAtEnd();
}

// weightAtEnd is called for its effect of closing the count, after which the weigher's refusal, if
// any, is read.
ErrorPtr JsonObject::checkWeight(const char* text, size_t length, size_t maxWeight)
{
  JsonWeigher weigher(maxWeight);
  if (text) weigher.add(text, length);
  weigher.weightAtEnd();
  ErrorPtr refused = weigher.refusal();
  // nothing of the text was parsed
  return refused ? refused->withPrefix("at offset 0: ") : ErrorPtr();
}

// Open, fstat, non-regular file, size of maxJsonFileSize or more, or a failed read all give the
// same "cannot open file" error. A single read is made and the content is cut to what it returned.
JsonObjectPtr JsonObject::loadFromFile(const char* path, ErrorPtr* error)
{
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  std::string content;
  bool readable = false;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < maxJsonFileSize) {
      content.resize(static_cast<size_t>(st.st_size));
      ssize_t got;
      do {
        got = read(fd, &content[0], content.size());
      } while (got < 0 && errno == EINTR);
      if (got >= 0) {
        content.resize(static_cast<size_t>(got));
        readable = true;
      }
    }
    close(fd);
  }
  if (!readable) {
    if (error) *error = TextError::err("cannot open file '%s'", path ? path : "");
    return JsonObjectPtr();
  }
  return parseText(content.c_str(), static_cast<ssize_t>(content.size()), error);
}

// The target is only replaced by a complete, synced file: the temporary file is written, set to
// owner read/write, synced and closed before the rename, and removed on any failure so the target
// is left as it was.
ErrorPtr JsonObject::writeToFile(const char* path)
{
  if (!path || !*path) return SysError::err(ENOENT, "Cannot open file to save JSON: ");
  std::string target = path;
  std::string temp = target + ".XXXXXX";
  // mkostemp replaces the XXXXXX in place, so temp then holds the real name used by rename and
  // unlink.
  int fd = mkostemp(&temp[0], O_CLOEXEC);   // created with mode 0600
  if (fd < 0) return SysError::fromErrno("Cannot open file to save JSON: ");
  const char* text = toCString(0);
  bool ok = writeAll(fd, text, std::strlen(text)) && fchmod(fd, S_IRUSR | S_IWUSR) == 0 && fsync(fd) == 0;
  // errno is saved right away because close, rename and unlink may overwrite it; an errno of zero
  // is reported as EIO.
  int savedErrno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return SysError::err(savedErrno ? savedErrno : EIO, "Error writing JSON: ");
  }
  // make the rename itself durable; the new content is complete either way
  int dirFd = open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return ErrorPtr();
}

// MARK: reading

json_type JsonObject::type() const
{
  return json_object_get_type(json);
}

bool JsonObject::isType(json_type aType) const
{
  return type() == aType;
}

JsonObjectPtr JsonObject::get(const char* key)
{
  JsonObjectPtr value;
  get(key, value);
  return value;
}

// value is reset first, so a missing key leaves it empty. A key present with JSON null returns
// true with an empty value.
bool JsonObject::get(const char* key, JsonObjectPtr& value)
{
  value.reset();
  struct json_object* member = nullptr;
  if (!key || !json_object_object_get_ex(json, key, &member)) return false;
  value = wrapChild(member);
  return true;
}

const char* JsonObject::getCString(const char* key)
{
  struct json_object* member = nullptr;
  if (!key || !json_object_object_get_ex(json, key, &member)) return nullptr;
  return json_object_get_string(member);
}

bool JsonObject::boolValue() const
{
  return json_object_get_boolean(json);
}

double JsonObject::doubleValue() const
{
  return json_object_get_double(json);
}

// Hex strings go through strtoll with base 0 and are clamped into int32, e.g. "0x1FFFFFFFF" gives
// INT32_MAX; everything else uses json-c's conversion.
int32_t JsonObject::int32Value() const
{
  if (isType(json_type_string)) {
    const char* text = json_object_get_string(json);
    if (startsWithHexPrefix(text)) {
      // clamped the same on 32 and 64 bit targets
      long long value = strtoll(text, nullptr, 0);
      if (value > INT32_MAX) return INT32_MAX;
      if (value < INT32_MIN) return INT32_MIN;
      return static_cast<int32_t>(value);
    }
  }
  return json_object_get_int(json);
}

int64_t JsonObject::int64Value() const
{
  if (isType(json_type_string)) {
    const char* text = json_object_get_string(json);
    // Here strtoll's own saturation at LLONG_MAX/LLONG_MIN is the only clamp.
    if (startsWithHexPrefix(text)) return strtoll(text, nullptr, 0);
  }
  return json_object_get_int64(json);
}

const char* JsonObject::cStringValue() const
{
  return json_object_get_string(json);
}

std::string JsonObject::stringValue() const
{
  if (isType(json_type_string)) {
    // the length keeps characters behind an escaped NUL
    return std::string(json_object_get_string(json), static_cast<size_t>(json_object_get_string_len(json)));
  }
  // Non-string values yield json-c's text form of the value; an empty string stands for a null
  // text.
  const char* text = json_object_get_string(json);
  return text ? text : "";
}

std::string JsonObject::lowercaseStringValue() const
{
  return lowercased(stringValue().c_str());
}

size_t JsonObject::stringLength() const
{
  int length = json_object_get_string_len(json);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

int JsonObject::elementCount() const
{
  // Non-arrays count as empty, and counts above INT_MAX are clamped so the int index in elementAt
  // stays in range.
  if (!isType(json_type_array)) return 0;
  size_t count = json_object_array_length(json);
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

JsonObjectPtr JsonObject::elementAt(int index)
{
  if (index < 0 || index >= elementCount()) return JsonObjectPtr();
  return wrapChild(json_object_array_get_idx(json, static_cast<size_t>(index)));
}

// MARK: members

bool JsonObject::rewindMembers()
{
  // Keys are copied so that adding or deleting members during the walk cannot invalidate it; for a
  // non-object, iteration stays off until the next rewind.
  memberKeys.clear();
  nextMemberIndex = 0;
  membersRewound = isType(json_type_object);
  if (!membersRewound) return false;
  json_object_object_foreach(json, key, value) {
    (void)value;
    memberKeys.emplace_back(key);
  }
  return true;
}

bool JsonObject::nextMember(std::string& key, JsonObjectPtr& value)
{
  if (!membersRewound) return false;
  while (nextMemberIndex < memberKeys.size()) {
    const std::string& candidate = memberKeys[nextMemberIndex++];
    // a member removed since rewindMembers is skipped
    if (get(candidate.c_str(), value)) {
      key = candidate;
      return true;
    }
  }
  value.reset();
  return false;
}

// Each call returns a fresh object holding one member. A member holding JSON null returns an empty
// pointer without advancing, so the next call stops on it again.
JsonObjectPtr JsonObject::nextMemberAsObject()
{
  if (!membersRewound) return JsonObjectPtr();
  while (nextMemberIndex < memberKeys.size()) {
    const std::string& candidate = memberKeys[nextMemberIndex];
    JsonObjectPtr value;
    if (!get(candidate.c_str(), value)) {
      nextMemberIndex++;
      continue;
    }
    if (!value) return JsonObjectPtr();
    nextMemberIndex++;
    JsonObjectPtr single = newJsonObject();
    single->add(candidate.c_str(), value);
    return single;
  }
  return JsonObjectPtr();
}

// MARK: changing

void JsonObject::add(const char* key, JsonObjectPtr value)
{
  // A reference is taken on the value for the container; an empty value adds a JSON null member.
  // When json-c refuses the add, that reference is dropped again.
  if (!key || !isType(json_type_object)) return;
  struct json_object* member = value ? json_object_get(value->json) : nullptr;
  if (member == json) {
    // an object inside itself would never be released nor end when written
    json_object_put(member);
    return;
  }
  if (json_object_object_add(json, key, member) != 0) json_object_put(member);
}

void JsonObject::del(const char* key)
{
  if (!key || !isType(json_type_object)) return;
  json_object_object_del(json, key);
}

void JsonObject::appendElement(JsonObjectPtr element)
{
  // Unlike add, an empty element is ignored rather than stored as null; only direct self-insertion
  // is checked.
  if (!element || !isType(json_type_array) || element->json == json) return;
  struct json_object* member = json_object_get(element->json);
  if (json_object_array_add(json, member) != 0) json_object_put(member);
}

void JsonObject::setElementAt(int index, JsonObjectPtr element)
{
  if (!element || index < 0 || !isType(json_type_array) || element->json == json) return;
  struct json_object* member = json_object_get(element->json);
  if (json_object_array_put_idx(json, static_cast<size_t>(index), member) != 0) json_object_put(member);
}

// MARK: writing

const char* JsonObject::toCString(int flags)
{
  // The returned text belongs to the json-c object; toText copies it into a std::string.
  return json_object_to_json_string_ext(json, flags);
}

std::string JsonObject::toText(int flags)
{
  return toCString(flags);
}

} // namespace ruk
