#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// Depth of the tree being released on this thread, counted while children are released by their
// destructors; beyond maxRecursiveReleaseDepth the release goes on without recursion.
thread_local int releaseDepth = 0;
constexpr int maxRecursiveReleaseDepth = 16;

uint64_t bitsOfDouble(double value)
{
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double doubleOfBits(uint64_t bits)
{
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

} // namespace

PbufApiValue::~PbufApiValue()
{
  // Scalars and texts go with their members. Usual trees are a few levels deep: their children go
  // with their own destructors; a deep tree is taken apart without recursion.
  if (members.empty() && !elements) return;
  if (releaseDepth >= maxRecursiveReleaseDepth) {
    releaseContent();
    return;
  }
  releaseDepth++;
  members.clear();
  elements.reset();
  releaseDepth--;
}

ApiValuePtr PbufApiValue::newValue(ValueKind kind)
{
  ApiValuePtr value(new PbufApiValue());
  value->setType(kind);
  return value;
}

PbufApiValue* PbufApiValue::nativeOf(ApiValue* value)
{
  if (!value) return nullptr;
  // the exact class is told apart at a fraction of the cost of a cast through the hierarchy
  if (typeid(*value) == typeid(PbufApiValue)) return static_cast<PbufApiValue*>(value);
  return dynamic_cast<PbufApiValue*>(value);
}

PbufApiValuePtr PbufApiValue::pbufValueOf(ApiValuePtr value)
{
  if (!value) return PbufApiValuePtr();
  if (PbufApiValue* pbuf = nativeOf(value.get())) return PbufApiValuePtr(pbuf);
  PbufApiValuePtr converted(new PbufApiValue());
  converted->assignFrom(value);
  return converted;
}

// MARK: content

void PbufApiValue::releaseContent()
{
  // a value that never held anything (a new one getting its type) has nothing to release
  if (held == apiValueNull && members.empty() && !elements && bytes.empty()) {
    scalarBits = 0;
    rewindMembers();
    return;
  }
  // Usual trees are a few levels deep: their children are released by their own destructors. Below
  // a certain depth, children held only by this value are emptied before they are released, so that
  // no destructor recurses further into a child's children however deep a tree is.
  if (releaseDepth < maxRecursiveReleaseDepth) {
    releaseDepth++;
    {
      // moved out first: while the children go, this value is already empty
      MemberList droppedMembers;
      droppedMembers.swap(members);
      membersUnsorted = false;
      std::unique_ptr<ElementVector> droppedElements = std::move(elements);
    }
    releaseDepth--;
  }
  else {
    std::vector<ApiValuePtr> pending;
    takeChildren(pending);
    while (!pending.empty()) {
      ApiValuePtr value = std::move(pending.back());
      pending.pop_back();
      if (!value || value->currentRefCount() != 1) continue;
      PbufApiValue* pbuf = nativeOf(value.get());
      if (pbuf) pbuf->takeChildren(pending);
    }
  }
  bytes.clear();
  scalarBits = 0;
  held = apiValueNull;
  rewindMembers();
}

void PbufApiValue::takeChildren(std::vector<ApiValuePtr>& taken)
{
  for (auto& member : members) taken.push_back(std::move(member.second));
  MemberList droppedMembers;
  droppedMembers.swap(members);
  membersUnsorted = false;
  if (elements) {
    for (auto& element : *elements) taken.push_back(std::move(element));
    elements.reset();
  }
}

void PbufApiValue::clear()
{
  releaseContent();
}

void PbufApiValue::setScalar(ValueKind kind, uint64_t bits)
{
  if (type != kind) return;
  scalarBits = bits;
  held = kind;
}

void PbufApiValue::setBytes(ValueKind kind, const char* data, size_t length)
{
  setType(kind);
  if (length > 0) bytes.assign(data, length);
  else bytes.clear();
  held = kind;
}

void PbufApiValue::assignFrom(ApiValuePtr other)
{
  if (other.get() == this) return;
  PbufApiValue* source = nativeOf(other.get());
  if (!source) {
    ApiValue::assignFrom(other);
    return;
  }
  setNull();
  setType(source->type);
  held = source->held;
  scalarBits = source->scalarBits;
  bytes = source->bytes;
  // members and elements are shared, not copied
  members = source->members;
  membersUnsorted = source->membersUnsorted;
  if (source->elements) elements.reset(new ElementVector(*source->elements));
}

// MARK: objects

PbufApiValue::MemberList::iterator PbufApiValue::memberPosition(const std::string& key)
{
  return std::lower_bound(members.begin(), members.end(), key,
    [](const Member& member, const std::string& name) { return member.first < name; });
}

void PbufApiValue::add(const std::string& key, ApiValuePtr value)
{
  // a value inside itself would never be released
  if (!value || type != apiValueObject || value.get() == this) return;
  held = apiValueObject;
  if (!membersUnsorted) {
    auto position = memberPosition(key);
    if (position != members.end() && position->first == key) {
      position->second = std::move(value);
      return;
    }
    const size_t index = static_cast<size_t>(position - members.begin());
    // A large object filled out of name order (a list of devices in their own order) would move all
    // members behind each new one: outside an iteration, they are appended and put in order once,
    // when the object is next read.
    if (index == members.size() || members.size() < maxMembersAddedInPlace || memberCursor != MemberCursor::atStart) {
      if (members.empty()) members.reserve(initialMemberRoom);
      members.emplace(members.begin() + static_cast<std::ptrdiff_t>(index), key, std::move(value));
      // the cursor stays behind the member it last delivered
      if (memberCursor == MemberCursor::atMember && index < nextMemberIndex) nextMemberIndex++;
      return;
    }
    membersUnsorted = true;
  }
  members.emplace_back(key, std::move(value));
}

ApiValuePtr PbufApiValue::get(const std::string& key)
{
  settleMembers();
  auto position = memberPosition(key);
  if (position == members.end() || position->first != key) return ApiValuePtr();
  return position->second;
}

void PbufApiValue::del(const std::string& key)
{
  settleMembers();
  auto position = memberPosition(key);
  if (position == members.end() || position->first != key) return;
  const size_t index = static_cast<size_t>(position - members.begin());
  if (memberCursor == MemberCursor::atMember) {
    if (index + 1 == nextMemberIndex) {
      // the cursor goes on from the name of the member that is about to go
      lastMemberKey = position->first;
      memberCursor = MemberCursor::afterName;
    }
    else if (index < nextMemberIndex) {
      nextMemberIndex--;
    }
  }
  members.erase(position);
}

void PbufApiValue::sortAppendedMembers()
{
  std::stable_sort(members.begin(), members.end(),
    [](const Member& a, const Member& b) { return a.first < b.first; });
  auto kept = members.begin();
  for (auto member = members.begin(); member != members.end(); ++member) {
    if (kept != members.begin() && std::prev(kept)->first == member->first) {
      std::prev(kept)->second = std::move(member->second);
      continue;
    }
    if (kept != member) *kept = std::move(*member);
    ++kept;
  }
  members.erase(kept, members.end());
  membersUnsorted = false;
  if (!members.empty()) held = apiValueObject;
  rewindMembers();
}

void PbufApiValue::rewindMembers()
{
  memberCursor = MemberCursor::atStart;
  nextMemberIndex = 0;
  lastMemberKey.clear();
}

bool PbufApiValue::nextMember(std::string& key, ApiValuePtr& value)
{
  // The next member is looked for only now: members added meanwhile behind the one last delivered
  // are delivered too, and one removed meanwhile leaves its name to go on from.
  settleMembers();
  size_t next = 0;
  switch (memberCursor) {
    case MemberCursor::atStart: next = 0; break;
    case MemberCursor::atMember: next = nextMemberIndex; break;
    case MemberCursor::afterName:
      next = static_cast<size_t>(std::upper_bound(members.begin(), members.end(), lastMemberKey,
        [](const std::string& name, const Member& member) { return name < member.first; }) - members.begin());
      break;
  }
  if (next >= members.size()) return false;
  key = members[next].first;
  value = members[next].second;
  nextMemberIndex = next + 1;
  memberCursor = MemberCursor::atMember;
  return true;
}

// MARK: arrays

int PbufApiValue::elementCount()
{
  return elements ? static_cast<int>(elements->size()) : 0;
}

void PbufApiValue::appendElement(ApiValuePtr value)
{
  if (!value || type != apiValueArray || value.get() == this) return;
  if (!elements) elements.reset(new ElementVector);
  held = apiValueArray;
  elements->push_back(std::move(value));
}

ApiValuePtr PbufApiValue::elementAt(int index)
{
  if (!elements || index < 0 || static_cast<size_t>(index) >= elements->size()) return ApiValuePtr();
  return (*elements)[static_cast<size_t>(index)];
}

void PbufApiValue::setElementAt(int index, ApiValuePtr value)
{
  if (!value || type != apiValueArray || value.get() == this) return;
  if (!elements || index < 0 || static_cast<size_t>(index) >= elements->size()) return;
  (*elements)[static_cast<size_t>(index)] = std::move(value);
}

// MARK: scalars

uint64_t PbufApiValue::uint64Value() const
{
  switch (held) {
    case apiValueUint64: return scalarBits;
    case apiValueInt64: {
      int64_t value = static_cast<int64_t>(scalarBits);
      return value < 0 ? 0 : static_cast<uint64_t>(value);
    }
    case apiValueDouble: return uint64FromDouble(doubleOfBits(scalarBits));
    default: return 0;
  }
}

int64_t PbufApiValue::int64Value() const
{
  switch (held) {
    case apiValueInt64: return static_cast<int64_t>(scalarBits);
    case apiValueUint64: return static_cast<int64_t>(scalarBits & 0x7FFFFFFFFFFFFFFFull);
    case apiValueDouble: return int64FromDouble(doubleOfBits(scalarBits));
    default: return 0;
  }
}

double PbufApiValue::doubleValue() const
{
  if (held == apiValueDouble) return doubleOfBits(scalarBits);
  return static_cast<double>(int64Value());
}

bool PbufApiValue::boolValue() const
{
  if (held == apiValueBool) return scalarBits != 0;
  return int64Value() != 0;
}

std::string PbufApiValue::binaryValue() const
{
  if (held == apiValueBinary) return bytes;
  if (held == apiValueString) return hexToBytes(bytes.c_str(), false);
  return "";
}

size_t PbufApiValue::binaryValueInto(char* buffer, size_t capacity) const
{
  // without the string binaryValue makes: identifiers arrive as text with every request
  if (held == apiValueString) return hexToBytes(bytes.c_str(), false, buffer, capacity);
  if (held != apiValueBinary) return 0;
  const size_t length = std::min(bytes.size(), capacity);
  if (length > 0) std::memcpy(buffer, bytes.data(), length);
  return length;
}

std::string PbufApiValue::stringValue() const
{
  if (held == apiValueString) return bytes;
  if (held == apiValueBinary) return bytesToHex(bytes);
  return ApiValue::stringValue();
}

void PbufApiValue::setUint64Value(uint64_t value)
{
  setScalar(apiValueUint64, value);
}

void PbufApiValue::setInt64Value(int64_t value)
{
  setScalar(apiValueInt64, static_cast<uint64_t>(value));
}

void PbufApiValue::setDoubleValue(double value)
{
  setScalar(apiValueDouble, bitsOfDouble(value));
}

void PbufApiValue::setBoolValue(bool value)
{
  setScalar(apiValueBool, value ? 1 : 0);
}

void PbufApiValue::setBinaryValue(const std::string& value)
{
  if (type != apiValueBinary) return;
  bytes = value;
  held = apiValueBinary;
}

bool PbufApiValue::setStringValue(const std::string& text)
{
  if (type == apiValueString) {
    bytes = text;
    held = apiValueString;
    return true;
  }
  if (type == apiValueBinary) {
    bytes = hexToBytes(text.c_str(), false);
    held = apiValueBinary;
    return true;
  }
  return ApiValue::setStringValue(text);
}

} // namespace ruk
