#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <protobuf-c/protobuf-c.h>

#include "rukutils/error.hpp"
#include "rukvdc/pbuf/vdcapi.pb-c.h"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/block_recycler.hpp"
#include "rukvdc/vdc_common/api/pbuf_reverse_writer.hpp"

namespace ruk {

class PbufApiValue;
using PbufApiValuePtr = boost::intrusive_ptr<PbufApiValue>;

/// API value holding its content natively: the form of every value that reaches or leaves the
/// protobuf transport, which it maps to and from protobuf-c messages.
class PbufApiValue : public ApiValue
{
public:
  PbufApiValue() = default;
  ~PbufApiValue() override;

  // every request's trees are made and released value by value
  static void* operator new(size_t size) { return BlockRecycler<PbufApiValue>::take(size); }
  static void operator delete(void* block, size_t size) { BlockRecycler<PbufApiValue>::give(block, size); }

  ApiValuePtr newValue(ValueKind kind) override;
  void assignFrom(ApiValuePtr other) override;
  void clear() override;

  void add(const std::string& key, ApiValuePtr value) override;
  ApiValuePtr get(const std::string& key) override;
  void del(const std::string& key) override;
  void rewindMembers() override;
  bool nextMember(std::string& key, ApiValuePtr& value) override;

  int elementCount() override;
  void appendElement(ApiValuePtr value) override;
  ApiValuePtr elementAt(int index) override;
  void setElementAt(int index, ApiValuePtr value) override;

  uint64_t uint64Value() const override;
  int64_t int64Value() const override;
  double doubleValue() const override;
  bool boolValue() const override;
  std::string binaryValue() const override;
  size_t binaryValueInto(char* buffer, size_t capacity) const override;
  void setUint64Value(uint64_t value) override;
  void setInt64Value(int64_t value) override;
  void setDoubleValue(double value) override;
  void setBoolValue(bool value) override;
  void setBinaryValue(const std::string& bytes) override;
  std::string stringValue() const override;
  bool setStringValue(const std::string& text) override;

  /// The kind of content held: the type once content was set, null before.
  ValueKind heldKind() const { return held; }

  /// `value` itself when it is a PbufApiValue, otherwise a PbufApiValue converted from it; empty for
  /// an empty pointer.
  static PbufApiValuePtr pbufValueOf(ApiValuePtr value);
  /// `value` itself when it is a PbufApiValue, without taking a counted reference; null otherwise.
  static PbufApiValue* nativeOf(ApiValue* value);

  // Message to tree. Each fails, leaving the tree incomplete, when the message nests deeper than
  // maxApiValueDepth levels below the message the mapping started with.
  /// This value becomes an object with one member per present field of the message.
  ErrorPtr getObjectFromMessageFields(const ProtobufCMessage& message, int depth = 0);
  /// This value becomes an object holding just the named field when the message has it present.
  ErrorPtr getObjectFieldFromMessage(const ProtobufCMessage& message, const char* fieldName);
  /// This value becomes the content of one field; it stays null when the field is absent.
  ErrorPtr getValueFromMessageField(const ProtobufCFieldDescriptor& field, const ProtobufCMessage& message,
    int depth = 0);
  /// One scalar, string, bytes or sub-message: element `index` of the field data (a single field's
  /// storage when `arraySize` is 0, a repeated field's array otherwise).
  ErrorPtr setValueFromField(const ProtobufCFieldDescriptor& field, const void* fieldData, size_t index,
    size_t arraySize, int depth = 0);
  /// Adds the element as a member of this object.
  ErrorPtr getValueFromPropertyElement(const Vdcapi__PropertyElement& element, int depth = 1);
  /// Adds the elements as members of this object, in the order given: a later element replaces an
  /// earlier one of the same name.
  ErrorPtr getValuesFromPropertyElements(const Vdcapi__PropertyElement* const* elements, size_t count, int depth);
  /// This value becomes the first present scalar of the property value, or null.
  void getValueFromPropertyValue(const Vdcapi__PropertyValue& propertyValue);

  // Tree to message. What is written is allocated such that protobuf-c's free function for unpacked
  // messages releases it, and what a written field held before is released that way first. Each
  // fails when the tree nests deeper than maxApiValueDepth levels.
  /// For an object: each field of the message with a member of the same name gets that member.
  ErrorPtr putObjectIntoMessageFields(ProtobufCMessage& message, int depth = 0);
  /// The same for one named field.
  ErrorPtr putObjectFieldIntoMessage(ProtobufCMessage& message, const char* fieldName);
  /// Writes this value into one field of the message.
  ErrorPtr putValueIntoField(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message, int depth = 0);
  /// One scalar, string, bytes or sub-message into element `index` of the field data (laid out as
  /// for setValueFromField). Returns whether this value's held kind fitted the field.
  bool putValueIntoFieldElement(const ProtobufCFieldDescriptor& field, void* fieldData, size_t index,
    size_t arraySize, int depth = 0);
  /// A new property element for this value under the name; null with the error when too deep.
  ErrorPtr putValueIntoPropertyElement(const std::string& name, Vdcapi__PropertyElement*& element,
    int depth = 1);
  /// This value's scalar into the property value; an array or nothing held leaves it empty.
  void putValueIntoPropertyValue(Vdcapi__PropertyValue& propertyValue);

  /// This value written as the repeated PropertyElement field `fieldNumber` of a message that is
  /// written back to front: byte for byte what putValueIntoField puts into such a field, packed by
  /// protobuf-c, but without building the message (an answer costs no allocation per property).
  /// Fails as putValueIntoField does when the tree nests too deep.
  ErrorPtr writePropertyElements(PbufReverseWriter& writer, uint32_t fieldNumber);

private:
  using Member = std::pair<std::string, ApiValuePtr>;
  /// Room made for the members of an object when the first one comes: what most objects hold.
  static constexpr size_t initialMemberRoom = 4;
  // Ascending names, each name once: one block per object rather than a node per member, as most
  // objects hold a few members and live for one request; the usual block is recycled.
  using MemberList = std::vector<Member, RoomRecycler<Member, initialMemberRoom>>;
  using ElementVector = std::vector<ApiValuePtr>;

  /// Drops the content; releasing a deep tree recurses only to a small depth, so that it cannot
  /// exhaust the stack.
  void releaseContent();
  /// The position of the member with that name, or where it would go.
  MemberList::iterator memberPosition(const std::string& key);
  /// The value of one element: null, a scalar, or an object of its sub-elements.
  ErrorPtr valueOfPropertyElement(const Vdcapi__PropertyElement& element, int depth, PbufApiValuePtr& value);
  /// Puts members appended at the end into name order; of equal names the one appended last stays,
  /// as add would have left it. Leaves the cursor at the start.
  void sortAppendedMembers();
  /// Puts the members in order when add left some out of it.
  void settleMembers()
  {
    if (membersUnsorted) sortAppendedMembers();
  }
  /// Elements up to this many are added one by one; more are appended and sorted once.
  static constexpr size_t maxMembersAddedInPlace = 32;
  /// Moves the members and elements out, leaving none.
  void takeChildren(std::vector<ApiValuePtr>& taken);
  void setScalar(ValueKind kind, uint64_t bits);
  /// Makes this a string or binary value of the bytes, copied straight from the message.
  void setBytes(ValueKind kind, const char* data, size_t length);
  ErrorPtr putPropertyElements(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message, int depth);
  /// One element of writePropertyElements, as putValueIntoPropertyElement makes it.
  ErrorPtr writePropertyElement(PbufReverseWriter& writer, uint32_t fieldNumber, const std::string& name, int depth);
  /// The members of this object, as the elements `fieldNumber` of a property element at `depth`.
  ErrorPtr writeMembersAsElements(PbufReverseWriter& writer, uint32_t fieldNumber, int depth);
  /// As putValueIntoPropertyValue fills a PropertyValue.
  void writePropertyValue(PbufReverseWriter& writer);
  void putRepeatedField(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message, int depth);

  ValueKind held = apiValueNull;               // kind of content held; differs from type only in being null
  uint64_t scalarBits = 0;                     // bool, int64, uint64 or double, by held
  std::string bytes;                           // string or binary content
  MemberList members;                          // object content
  bool membersUnsorted = false;                // add appended members out of order; sorted when next read
  std::unique_ptr<ElementVector> elements;     // owned; array content
  // member cursor
  enum class MemberCursor : uint8_t {
    atStart,                                   // the next member is the first one
    atMember,                                  // the member last delivered is at nextMemberIndex - 1
    afterName                                  // lastMemberKey names the member last delivered, removed since
  };
  MemberCursor memberCursor = MemberCursor::atStart;
  size_t nextMemberIndex = 0;                  // behind the member last delivered
  std::string lastMemberKey;
};

} // namespace ruk
