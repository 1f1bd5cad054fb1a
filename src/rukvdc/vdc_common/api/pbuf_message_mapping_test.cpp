// Mapping of vDC API messages to PbufApiValue trees and back: messages packed by Python's protobuf
// read as the host sees them, trees written into messages read back by Python, trees and messages
// survive the round trip byte for byte, and hostile nesting is refused.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_reverse_writer.hpp"
#include "test_wire_peer.hpp"

using namespace ruk;

namespace {

// MARK: - helpers

/// Runs the Python wire peer; fails the test when it does not succeed.
std::string runPythonPeer(const std::string& mode, const std::string& argument)
{
  // Runs the peer with the mode and its one argument. The peer answers through its output, and
  // that output is returned whatever the exit code was.
  WirePeerResult result = runWirePeer({ mode, argument });
  // A non-zero exit records a failure without stopping the test and prints the peer's output. The
  // same output is still returned, so callers go on and fail at their own checks.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

/// An envelope packed by Python's protobuf from its text form.
std::string packedByPython(const std::string& text)
{
  // Python answers with the packed envelope as hex text, which is turned back into raw bytes here.
  return hexToBytes(runPythonPeer("encode", text).c_str(), false);
}

/// The text form of an envelope as Python's protobuf reads it.
std::string readByPython(const std::string& bytes)
{
  // The bytes go to Python as hex, and its output is the envelope's text form, which the tests
  // compare as one whole string.
  return runPythonPeer("decode", bytesToHex(bytes));
}

/// Owns an envelope unpacked by protobuf-c.
struct Envelope
{
  // Unpacks with protobuf-c's default allocator. On malformed bytes the unpack gives null, which
  // every test checks with ASSERT_NE before using the message.
  explicit Envelope(const std::string& bytes) :
    message(vdcapi__message__unpack(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())))
  {}
  // Takes ownership of an envelope built by newEnvelope, so the sub-message stored in it is freed
  // along with it.
  explicit Envelope(Vdcapi__Message* built) : message(built) {}
  // free_unpacked releases the envelope and every sub-message and string it points to. Anything
  // the tests write into it must therefore come from the same malloc-style heap.
  ~Envelope() { if (message) vdcapi__message__free_unpacked(message, nullptr); }
  // Copying is barred because two owners would free the same message twice.
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  /// The envelope's sub-message in the named field, null when absent.
  ProtobufCMessage* subMessage(const char* fieldName)
  {
    // The field is looked up by its proto name, as in the text form, and its offset says where its
    // sub-message pointer sits in the envelope struct.
    const ProtobufCFieldDescriptor* field =
      protobuf_c_message_descriptor_get_field_by_name(&vdcapi__message__descriptor, fieldName);
    // Gives null both when unpacking failed and when the name matches no field of the envelope.
    if (!message || !field) return nullptr;
    ProtobufCMessage* sub;
    // The pointer is copied out of the raw struct bytes at that offset. This holds only for fields
    // whose member is a message pointer, and it gives null when Python left that sub-message out.
    std::memcpy(&sub, reinterpret_cast<char*>(message) + field->offset, sizeof sub);
    return sub;
  }

  std::string packed() const
  {
    // The string is sized first and then filled in place by pack, which writes exactly
    // get_packed_size bytes.
    std::string bytes(vdcapi__message__get_packed_size(message), '\0');
    vdcapi__message__pack(message, reinterpret_cast<uint8_t*>(&bytes[0]));
    return bytes;
  }

  // Owned by this object; null only when unpacking failed.
  Vdcapi__Message* message;
};

/// A new message of the descriptor's type, allocated as protobuf-c's free function expects.
ProtobufCMessage* newMessage(const ProtobufCMessageDescriptor& descriptor)
{
  // Allocated with malloc rather than new, so that free_unpacked with the default allocator can
  // release it.
  auto message = static_cast<ProtobufCMessage*>(std::malloc(descriptor.sizeof_message));
  // message_init stamps the descriptor and the field defaults into the raw memory. Without it the
  // struct would hold uninitialized bytes.
  descriptor.message_init(message);
  return message;
}

/// A heap envelope of the given type whose named field holds a new, empty sub-message.
Vdcapi__Message* newEnvelope(Vdcapi__Type type, const char* fieldName, ProtobufCMessage*& sub)
{
  // Built as a bare envelope: only type and the one sub-message are set, and everything else keeps
  // its init defaults.
  auto envelope = reinterpret_cast<Vdcapi__Message*>(newMessage(vdcapi__message__descriptor));
  envelope->type = type;
  // The field's descriptor pointer gives the sub-message's own descriptor, so this one helper
  // serves every envelope field of message type.
  const ProtobufCFieldDescriptor* field =
    protobuf_c_message_descriptor_get_field_by_name(&vdcapi__message__descriptor, fieldName);
  sub = newMessage(*static_cast<const ProtobufCMessageDescriptor*>(field->descriptor));
  // Storing the sub-message in the envelope hands its ownership to the envelope. The caller's sub
  // stays a borrowed pointer to the same memory.
  std::memcpy(reinterpret_cast<char*>(envelope) + field->offset, &sub, sizeof sub);
  return envelope;
}

// Packs any message. A message with no field set gives the empty string.
std::string packedMessage(const ProtobufCMessage& message)
{
  std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
  protobuf_c_message_pack(&message, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

// A fresh tree value of the given kind. The default is null, and the readers fill such a value as
// an object, as the descriptions show.
PbufApiValuePtr newPbuf(ValueKind kind = apiValueNull)
{
  PbufApiValuePtr value(new PbufApiValue());
  value->setType(kind);
  return value;
}

// MARK: - messages packed by Python read as trees

struct ReadCase
{
  // The case name is used as the gtest parameter name, so it may only hold characters gtest allows
  // in names.
  const char* name;
  const char* envelope;     // text form for Python's protobuf
  const char* field;        // the envelope's field holding the parameters
  const char* parameters;   // description of the tree
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadFromPythonTest : public ::testing::TestWithParam<ReadCase> {};

// Python packs the text form, protobuf-c unpacks it, and the mapping turns the named sub-message
// into a tree whose description is compared as text.
TEST_P(ReadFromPythonTest, GivesParameterTree)
{
  Envelope envelope(packedByPython(GetParam().envelope));
  ASSERT_NE(envelope.message, nullptr);
  ProtobufCMessage* sub = envelope.subMessage(GetParam().field);
  ASSERT_NE(sub, nullptr);
  PbufApiValuePtr params = newPbuf();
  // err is checked with EXPECT, so a failing read still shows the tree it left behind.
  ErrorPtr err = params->getObjectFromMessageFields(*sub);
  EXPECT_TRUE(Error::succeeded(err)) << Error::text(err);
  // Descriptions list object members in name order, which is why each expected string is sorted
  // whatever the field order in the text form.
  EXPECT_EQ(params->description(), GetParam().parameters);
}

// Repeated text fields such as call-scene's kVUID read as arrays, and single ones read as strings.
// Query elements without a value read as null. When both v_uint64 7 and v_int64 -3 are set, -3 is
// kept. A repeated property name keeps the later value, 2. An unnamed element gets the empty name
// and sorts first. Bytes show as hex, 01AB. Fields Python never set, such as apply_now, get no
// member. An empty repeated text gives an empty array. The authenticate parameter authData is
// shown as ***.
INSTANTIATE_TEST_SUITE_P(PythonMessages, ReadFromPythonTest, ::testing::Values(
  ReadCase{ "CallSceneWithoutForce",
    "type: VKVM_NOTIFICATION_CALL_SCENE vkvm_send_call_scene { kVUID: \"A1\" kVUID: \"B2\" scene: 5 }",
    "vkvm_send_call_scene", "{ kVUID:[ \"A1\", \"B2\" ], scene:5 }" },
  ReadCase{ "SetPropertyNamedString",
    "type: VKVM_REQUEST_SET_PROPERTY message_id: 3 vkvm_request_set_property { kVUID: \"X\" "
    "properties { name: \"name\" value { v_string: \"abc\" } } }",
    "vkvm_request_set_property", "{ kVUID:\"X\", properties:{ name:\"abc\" } }" },
  ReadCase{ "QueryElementsWithoutValueReadAsNull",
    "type: VKVM_REQUEST_GET_PROPERTY message_id: 1 vkvm_request_get_property { kVUID: \"X\" "
    "query { name: \"a\" } query { name: \"b\" elements { name: \"c\" } elements { name: \"d\" } } }",
    "vkvm_request_get_property", "{ kVUID:\"X\", query:{ a:null, b:{ c:null, d:null } } }" },
  ReadCase{ "NoQueryElementsGiveNoMember",
    "type: VKVM_REQUEST_GET_PROPERTY vkvm_request_get_property { kVUID: \"X\" }",
    "vkvm_request_get_property", "{ kVUID:\"X\" }" },
  ReadCase{ "SignedWinsOverUnsigned",
    "type: VKVM_REQUEST_SET_PROPERTY vkvm_request_set_property { "
    "properties { name: \"v\" value { v_uint64: 7 v_int64: -3 } } }",
    "vkvm_request_set_property", "{ properties:{ v:-3 } }" },
  ReadCase{ "LaterDuplicateNameWins",
    "type: VKVM_REQUEST_SET_PROPERTY vkvm_request_set_property { "
    "properties { name: \"d\" value { v_int64: 1 } } properties { name: \"d\" value { v_int64: 2 } } }",
    "vkvm_request_set_property", "{ properties:{ d:2 } }" },
  ReadCase{ "EveryPropertyValueKind",
    "type: VKVM_REQUEST_GENERIC_REQUEST message_id: 9 vkvm_request_generic_request { kVUID: \"X\" methodname: \"m\" "
    "params { name: \"b\" value { v_bytes: \"\\001\\253\" } } params { name: \"flag\" value { v_bool: true } } "
    "params { name: \"u\" value { v_uint64: 18446744073709551615 } } params { name: \"dbl\" value { v_double: -0.5 } } "
    "params { name: \"empty\" value { } } params { value { v_string: \"unnamed\" } } }",
    "vkvm_request_generic_request",
    "{ kVUID:\"X\", methodname:\"m\", params:{ :\"unnamed\", b:01AB, dbl:-0.500000, empty:null, flag:true, "
    "u:18446744073709551615 } }" },
  ReadCase{ "HelloVersionIsUnsigned",
    "type: VKVM_REQUEST_HELLO message_id: 1 vkvm_request_hello { kVUID: \"K\" api_version: 3 }",
    "vkvm_request_hello", "{ api_version:3, kVUID:\"K\" }" },
  ReadCase{ "ControlValueDouble",
    "type: VKVM_NOTIFICATION_SET_CONTROL_VALUE vkvm_send_set_control_value { kVUID: \"A\" name: \"t\" value: 21.5 "
    "zone_id: -2 }",
    "vkvm_send_set_control_value", "{ kVUID:[ \"A\" ], name:\"t\", value:21.500000, zone_id:-2 }" },
  ReadCase{ "AbsentFieldDefaultNotUsed",
    "type: VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE vkvm_send_output_channel_value { kVUID: \"A\" channel: 1 "
    "value: 50 }",
    "vkvm_send_output_channel_value", "{ channel:1, kVUID:[ \"A\" ], value:50.000000 }" },
  ReadCase{ "EmptyRepeatedTextIsEmptyArray",
    "type: VKVM_NOTIFICATION_IDENTIFY vkvm_send_identify { group: 1 }",
    "vkvm_send_identify", "{ group:1, kVUID:[  ] }" },
  ReadCase{ "SecretParametersStayOutOfDescription",
    "type: VKVM_REQUEST_GENERIC_REQUEST message_id: 2 vkvm_request_generic_request { methodname: \"authenticate\" "
    "params { name: \"authData\" value { v_string: \"{\\\"refresh_token\\\":\\\"r1\\\"}\" } } }",
    "vkvm_request_generic_request", "{ methodname:\"authenticate\", params:{ authData:*** } }" }),
  [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(PbufMessageMapping, ScalarsGetTheirKinds)
{
  // channel and mode read as int64 values, and mode keeps its sign, -1. The field area is never
  // set, so it gives no member at all.
  Envelope envelope(packedByPython(
    "type: VKVM_NOTIFICATION_DIM_CHANNEL vkvm_send_dim_channel { kVUID: \"A\" channel: 3 mode: -1 channelId: \"bri\" }"));
  ASSERT_NE(envelope.message, nullptr);
  PbufApiValuePtr params = newPbuf();
  ASSERT_TRUE(Error::succeeded(params->getObjectFromMessageFields(*envelope.subMessage("vkvm_send_dim_channel"))));
  EXPECT_EQ(params->get("channel")->getType(), apiValueInt64);
  EXPECT_EQ(params->get("mode")->int64Value(), -1);
  EXPECT_EQ(params->get("channelId")->getType(), apiValueString);
  EXPECT_EQ(params->get("kVUID")->getType(), apiValueArray);
  EXPECT_FALSE(params->get("area"));
  // and the envelope itself: enumeration as signed number, the id unsigned
  Envelope call(packedByPython("type: VKVM_SEND_PING message_id: 4 vkvm_send_ping { kVUID: \"P\" }"));
  PbufApiValuePtr whole = newPbuf();
  // The envelope's own base message is read as well, so the tree gets type, message_id and the
  // sub-message as a nested object.
  ASSERT_TRUE(Error::succeeded(whole->getObjectFromMessageFields(call.message->base)));
  EXPECT_EQ(whole->get("type")->getType(), apiValueInt64);
  EXPECT_EQ(whole->get("type")->int64Value(), 8);
  EXPECT_EQ(whole->get("message_id")->getType(), apiValueUint64);
  // Of the envelope's sub-messages, only the one Python set appears in the description.
  EXPECT_EQ(whole->description(), "{ message_id:4, type:8, vkvm_send_ping:{ kVUID:\"P\" } }");
}

TEST(PbufMessageMapping, SingleFieldFromMessage)
{
  Envelope envelope(packedByPython("type: VKVM_SEND_REMOVE message_id: 2 vkvm_send_remove { kVUID: \"R\" }"));
  PbufApiValuePtr params = newPbuf();
  // Reads just the one named field of the sub-message into params as a member.
  ASSERT_TRUE(Error::succeeded(params->getObjectFieldFromMessage(*envelope.subMessage("vkvm_send_remove"), "kVUID")));
  EXPECT_EQ(params->description(), "{ kVUID:\"R\" }");
  // A field name the message lacks is not an error and the call still succeeds. The description
  // afterwards is empty, so the kVUID member read before does not survive this call.
  ASSERT_TRUE(Error::succeeded(params->getObjectFieldFromMessage(*envelope.subMessage("vkvm_send_remove"), "nope")));
  EXPECT_EQ(params->description(), "{  }");
}

// MARK: - trees written into messages read by Python

TEST(PbufMessageMapping, PropertyAnswerGoesOutSortedAndNested)
{
  PbufApiValuePtr result = newPbuf(apiValueObject);
  // Members are added b before a, so the expected output shows that writing orders them by name.
  result->add("b", result->newInt64(1));
  ApiValuePtr a = result->newObject();
  a->add("c", a->newBool(true));
  result->add("a", a);

  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VDC_RESPONSE_GET_PROPERTY, "vdc_response_get_property", sub));
  // message_id is optional, so has_message_id must be set or protobuf-c leaves it out of the
  // packed bytes.
  envelope.message->has_message_id = 1;
  envelope.message->message_id = 7;
  // The field is looked up on the sub-message's own descriptor. putValueIntoField then fills that
  // one repeated field of sub from the whole object.
  const ProtobufCFieldDescriptor* properties = protobuf_c_message_descriptor_get_field_by_name(sub->descriptor, "properties");
  ASSERT_TRUE(Error::succeeded(result->putValueIntoField(*properties, *sub)));
  // Each member becomes one property element. The nested object a becomes an element whose
  // children sit in elements instead of in a value.
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VDC_RESPONSE_GET_PROPERTY message_id: 7 vdc_response_get_property { "
    "properties { name: \"a\" elements { name: \"c\" value { v_bool: true } } } "
    "properties { name: \"b\" value { v_int64: 1 } } }");
}

TEST(PbufMessageMapping, PushNotificationWithEveryKind)
{
  PbufApiValuePtr params = newPbuf(apiValueObject);
  params->add("kVUID", params->newString("D1"));
  ApiValuePtr changed = params->newObject();
  // x is null, bin binary, u unsigned, d double, s text and list an empty array: one member of
  // each kind the writer handles.
  changed->add("x", changed->newNull());
  changed->add("bin", changed->newBinary(std::string("\x01\xab", 2)));
  changed->add("u", changed->newUint64(5));
  changed->add("d", changed->newDouble(1.5));
  changed->add("s", changed->newString("t"));
  changed->add("list", changed->newArray());
  params->add("changedproperties", changed);
  // deviceevents is an empty object and, as the expected text shows, yields no elements. notAField
  // names no field of the message and is skipped without failing the write.
  params->add("deviceevents", params->newObject());
  params->add("notAField", params->newInt64(1));

  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VDC_SEND_PUSH_NOTIFICATION, "vdc_send_push_notification", sub));
  // Member names pick the sub-message's fields. changedproperties is a repeated element field, so
  // the object under it is spread into one element per member.
  ASSERT_TRUE(Error::succeeded(params->putObjectIntoMessageFields(*sub)));
  // a null member is an element with only its name; an array leaves its value empty
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VDC_SEND_PUSH_NOTIFICATION vdc_send_push_notification { kVUID: \"D1\" "
    "changedproperties { name: \"bin\" value { v_bytes: \"\\001\\253\" } } "
    "changedproperties { name: \"d\" value { v_double: 1.5 } } "
    "changedproperties { name: \"list\" value { } } "
    "changedproperties { name: \"s\" value { v_string: \"t\" } } "
    "changedproperties { name: \"u\" value { v_uint64: 5 } } "
    "changedproperties { name: \"x\" } }");
}

TEST(PbufMessageMapping, BinaryIntoTextFieldIsHex)
{
  PbufApiValuePtr params = newPbuf(apiValueObject);
  // kVUID is a text field but gets binary bytes, which the writer turns into upper-case hex, so 01
  // AB becomes "01AB".
  params->add("kVUID", params->newBinary(std::string("\x01\xab", 2)));
  params->add("vdc_kVUID", params->newString("V"));
  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VDC_SEND_ANNOUNCE_DEVICE, "vdc_send_announce_device", sub));
  ASSERT_TRUE(Error::succeeded(params->putObjectIntoMessageFields(*sub)));
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VDC_SEND_ANNOUNCE_DEVICE vdc_send_announce_device { kVUID: \"01AB\" vdc_kVUID: \"V\" }");
}

TEST(PbufMessageMapping, OnlyFittingKindsAreWritten)
{
  PbufApiValuePtr params = newPbuf(apiValueObject);
  // The array fills the repeated kVUID with one entry per element, and it keeps an entry in place
  // even where the element's kind does not fit.
  ApiValuePtr ids = params->newArray();
  ids->appendElement(ids->newString("A"));
  ids->appendElement(ids->newInt64(7));   // no text: stays empty
  params->add("kVUID", ids);
  params->add("scene", params->newString("5"));   // no integer: absent
  params->add("force", params->newBool(true));
  params->add("group", params->newUint64(0x100000003ull));   // truncated to 32 bits
  params->add("zone_id", params->newDouble(2.0));   // no integer: absent
  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VKVM_NOTIFICATION_CALL_SCENE, "vkvm_send_call_scene", sub));
  ASSERT_TRUE(Error::succeeded(params->putObjectIntoMessageFields(*sub)));
  // Only kinds that fit the field's type are written: scene and zone_id stay absent, and force is
  // written as given. group keeps the low 32 bits of 0x100000003, which is 3.
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VKVM_NOTIFICATION_CALL_SCENE vkvm_send_call_scene { kVUID: \"A\" kVUID: \"\" force: true group: 3 }");
}

TEST(PbufMessageMapping, SingleValueIntoRepeatedFieldAndNullClearsField)
{
  PbufApiValuePtr params = newPbuf(apiValueObject);
  // A single string given to the repeated kVUID becomes a list of one.
  params->add("kVUID", params->newString("only"));
  // The negative scene -1 passes through the signed field unchanged.
  params->add("scene", params->newInt64(-1));
  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VKVM_NOTIFICATION_SAVE_SCENE, "vkvm_send_save_scene", sub));
  ASSERT_TRUE(Error::succeeded(params->putObjectIntoMessageFields(*sub)));
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VKVM_NOTIFICATION_SAVE_SCENE vkvm_send_save_scene { kVUID: \"only\" scene: -1 }");
  // writing again releases what the fields held; null members leave them absent
  params->add("kVUID", params->newNull());
  params->add("scene", params->newNull());
  // The second write goes into the same sub, which still holds the first write's values. The
  // expected text shows that neither field survives.
  ASSERT_TRUE(Error::succeeded(params->putObjectIntoMessageFields(*sub)));
  EXPECT_EQ(readByPython(envelope.packed()), "type: VKVM_NOTIFICATION_SAVE_SCENE vkvm_send_save_scene { }");
}

TEST(PbufMessageMapping, OneNamedFieldAndNoEnumerations)
{
  PbufApiValuePtr result = newPbuf(apiValueObject);
  result->add("kVUID", result->newString("H"));
  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VDC_RESPONSE_HELLO, "vdc_response_hello", sub));
  // Writes only the member named kVUID, whatever else the object holds.
  ASSERT_TRUE(Error::succeeded(result->putObjectFieldIntoMessage(*sub, "kVUID")));
  EXPECT_EQ(readByPython(envelope.packed()), "type: VDC_RESPONSE_HELLO vdc_response_hello { kVUID: \"H\" }");

  PbufApiValuePtr response = newPbuf(apiValueObject);
  // code is an enumeration field of the generic response. The int64 5 is not written into it, so
  // code keeps its init value ERR_OK.
  response->add("code", response->newInt64(5));
  response->add("description", response->newString("d"));
  // The response lives on the stack with its static initializer, so it never goes to
  // free_unpacked. The description string the write puts in it is released by hand below.
  Vdcapi__GenericResponse generic = VDCAPI__GENERIC_RESPONSE__INIT;
  ASSERT_TRUE(Error::succeeded(response->putObjectIntoMessageFields(generic.base)));
  EXPECT_EQ(generic.code, VDCAPI__RESULT_CODE__ERR_OK);
  ASSERT_NE(generic.description, nullptr);
  EXPECT_STREQ(generic.description, "d");
  std::free(generic.description);
}

TEST(PbufMessageMapping, SubMessageWrittenOnlyWhereItExists)
{
  PbufApiValuePtr envelopeTree = newPbuf(apiValueObject);
  ApiValuePtr hello = envelopeTree->newObject();
  hello->add("kVUID", hello->newString("E"));
  envelopeTree->add("vdc_response_hello", hello);
  // The same hello object goes under two names. The envelope has a sub-message only for
  // vdc_response_hello, so only that one is filled.
  envelopeTree->add("vdc_send_pong", hello);
  envelopeTree->add("message_id", envelopeTree->newUint64(12));
  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VDC_RESPONSE_HELLO, "vdc_response_hello", sub));
  ASSERT_TRUE(Error::succeeded(envelopeTree->putObjectIntoMessageFields(envelope.message->base)));
  // vdc_send_pong stays null, so the writer does not create a missing sub-message; it only fills
  // those already present.
  EXPECT_EQ(envelope.message->vdc_send_pong, nullptr);
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VDC_RESPONSE_HELLO message_id: 12 vdc_response_hello { kVUID: \"E\" }");
}

TEST(PbufMessageMapping, EmptyObjectWritesNoElements)
{
  PbufApiValuePtr result = newPbuf(apiValueObject);
  // A stack message: when nothing is written, there is nothing to free.
  Vdcapi__VdcResponseGetProperty answer = VDCAPI__VDC__RESPONSE_GET_PROPERTY__INIT;
  const ProtobufCFieldDescriptor* properties =
    protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__response_get_property__descriptor, "properties");
  ASSERT_TRUE(Error::succeeded(result->putValueIntoField(*properties, answer.base)));
  // An empty object leaves the count at zero and the array pointer at null.
  EXPECT_EQ(answer.n_properties, 0u);
  EXPECT_EQ(answer.properties, nullptr);
}

TEST(PbufMessageMapping, ValuesOfJsonEncodingAreConvertedNotReinterpreted)
{
  PbufApiValuePtr params = newPbuf(apiValueObject);
  // These members come from the JSON encoding and are converted by kind. The JSON number 5 becomes
  // v_int64 5, and the nested JSON object becomes nested elements.
  params->add("kVUID", JsonApiValue::newValueFromJson(JsonObject::newString("J")));
  params->add("changedproperties", JsonApiValue::newValueFromJson(JsonObject::parseText("{\"n\": 5, \"o\": {\"t\": \"x\"}}")));
  ProtobufCMessage* sub;
  Envelope envelope(newEnvelope(VDCAPI__TYPE__VDC_SEND_PUSH_NOTIFICATION, "vdc_send_push_notification", sub));
  ASSERT_TRUE(Error::succeeded(params->putObjectIntoMessageFields(*sub)));
  EXPECT_EQ(readByPython(envelope.packed()),
    "type: VDC_SEND_PUSH_NOTIFICATION vdc_send_push_notification { kVUID: \"J\" "
    "changedproperties { name: \"n\" value { v_int64: 5 } } "
    "changedproperties { name: \"o\" elements { name: \"t\" value { v_string: \"x\" } } } }");
}

TEST(PbufMessageMapping, PropertyElementOfScalarAndNull)
{
  // The call allocates the element and hands it out through the reference; it is freed below with
  // free_unpacked.
  Vdcapi__PropertyElement* element = nullptr;
  // A null value gives an element with only its name: no value and no sub-elements.
  ASSERT_TRUE(Error::succeeded(newPbuf()->putValueIntoPropertyElement("x", element)));
  ASSERT_NE(element, nullptr);
  EXPECT_STREQ(element->name, "x");
  EXPECT_EQ(element->value, nullptr);
  EXPECT_EQ(element->n_elements, 0u);
  vdcapi__property_element__free_unpacked(element, nullptr);

  PbufApiValuePtr unset = newPbuf(apiValueInt64);   // typed, but nothing held
  // The element pointer is filled anew, since the element from before has already been freed.
  ASSERT_TRUE(Error::succeeded(unset->putValueIntoPropertyElement("y", element)));
  // A typed value that holds nothing still gets a value message, but with no field set, so that
  // message packs to zero bytes.
  ASSERT_NE(element->value, nullptr);
  EXPECT_EQ(packedMessage(element->value->base), "");
  vdcapi__property_element__free_unpacked(element, nullptr);
}

// MARK: - answers written straight to the wire

struct WireCase
{
  // Name for gtest's parameter naming and printing.
  const char* name;
  // Builds a fresh tree for each run, so no case shares values with another.
  PbufApiValuePtr (*tree)();
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WrittenAnswerTest : public ::testing::TestWithParam<WireCase> {};

// Two paths for one tree are compared. One maps the tree into a protobuf-c get-property response
// and packs it. The other writes the property elements straight into a PbufReverseWriter under the
// same field number.
TEST_P(WrittenAnswerTest, BytesAreThoseOfTheMappedAndPackedMessage)
{
  PbufApiValuePtr tree = GetParam().tree();
  Vdcapi__VdcResponseGetProperty* answer =
    reinterpret_cast<Vdcapi__VdcResponseGetProperty*>(newMessage(vdcapi__vdc__response_get_property__descriptor));
  const ProtobufCFieldDescriptor* field =
    protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__response_get_property__descriptor, "properties");
  ASSERT_TRUE(Error::succeeded(tree->putValueIntoField(*field, answer->base)));
  // The packed bytes are copied out before the message is freed, so the comparison never reads
  // freed memory.
  const std::string packed = packedMessage(answer->base);
  vdcapi__vdc__response_get_property__free_unpacked(answer, nullptr);

  PbufReverseWriter writer;
  // field->id is the properties field number, so the writer has to produce the same key bytes the
  // packer uses for that field.
  ASSERT_TRUE(Error::succeeded(tree->writePropertyElements(writer, field->id)));
  // Both sides are compared as hex, so a mismatch prints readably.
  EXPECT_EQ(bytesToHex(std::string(reinterpret_cast<const char*>(writer.data()), writer.size())), bytesToHex(packed));
}

// Adds members in list order, so trees can be written inline and the writer's name ordering is
// exercised.
PbufApiValuePtr objectOf(std::initializer_list<std::pair<std::string, ApiValuePtr>> members)
{
  PbufApiValuePtr object = newPbuf(apiValueObject);
  for (const auto& member : members) object->add(member.first, member.second);
  return object;
}

// The cases cover roots that are not objects (null and a scalar string) and every scalar kind,
// including INT64_MIN, UINT64_MAX, -0.0, UTF-8 text and empty strings and bytes. They also cover
// typed but unset values, a filled array, nesting out of name order, names and texts with embedded
// NUL bytes, and JSON-encoded members. The last case has 300 large members. Each case checks only
// that the two paths agree.
INSTANTIATE_TEST_SUITE_P(Trees, WrittenAnswerTest, ::testing::Values(
  WireCase{ "EmptyObject", [] { return newPbuf(apiValueObject); } },
  WireCase{ "NullRoot", [] { return newPbuf(); } },
  WireCase{ "ScalarRoot", [] { PbufApiValuePtr v = newPbuf(apiValueString); v->setStringValue("x"); return v; } },
  WireCase{ "EveryScalarKind", [] {
    // v serves only as a factory for new values.
    PbufApiValuePtr v = newPbuf();
    return objectOf({ { "t", v->newBool(true) }, { "f", v->newBool(false) }, { "i0", v->newInt64(0) },
      { "iNeg", v->newInt64(-1) }, { "iMin", v->newInt64(INT64_MIN) }, { "u", v->newUint64(300) },
      { "uMax", v->newUint64(UINT64_MAX) }, { "d", v->newDouble(73.5) }, { "dNeg0", v->newDouble(-0.0) },
      { "s", v->newString("Kitchen ceiling") }, { "sEmpty", v->newString("") },
      { "sUtf8", v->newString("K\xC3\xBC" "che \xE2\x82\xAC") }, { "b", v->newBinary(std::string("\x00\xFF", 2)) },
      { "bEmpty", v->newBinary("") } });
  } },
  WireCase{ "NullAndTypedButUnset", [] {
    PbufApiValuePtr v = newPbuf();
    // Typed but unset members, like the empty array and the empty object, must be written the same
    // way on both paths.
    return objectOf({ { "null", v->newNull() }, { "int", v->newValue(apiValueInt64) },
      { "text", v->newValue(apiValueString) }, { "bin", v->newValue(apiValueBinary) },
      { "array", v->newArray() }, { "emptyObject", v->newObject() } });
  } },
  WireCase{ "FilledArrayHasNoPlaceInAProperty", [] {
    PbufApiValuePtr v = newPbuf();
    // The array holds one element, but a property element has no place for it, so both paths must
    // drop it alike.
    ApiValuePtr array = v->newArray();
    array->appendElement(v->newInt64(1));
    return objectOf({ { "a", array } });
  } },
  WireCase{ "NestedInNameOrder", [] {
    PbufApiValuePtr v = newPbuf();
    return objectOf({ { "z", v->newInt64(1) },
      { "a", objectOf({ { "y", objectOf({ { "deep", v->newBool(true) } }) }, { "b", v->newString("x") } }) },
      { "m", v->newNull() } });
  } },
  WireCase{ "TextsEndAtTheirFirstNul", [] {
    PbufApiValuePtr v = newPbuf();
    // The name and the text carry an embedded NUL. protobuf-c string fields are C strings, so the
    // mapped message ends each at its first NUL, and the direct writer must stop there too to
    // match.
    return objectOf({ { std::string("na\0me", 5), v->newString(std::string("va\0lue", 6)) },
      { std::string("\0", 1), v->newString("first") } });
  } },
  WireCase{ "MembersOfJsonEncoding", [] {
    return objectOf({ { "j", JsonApiValue::newValueFromJson(JsonObject::parseText("{\"n\": 5, \"o\": {\"t\": \"x\"}}")) },
      { "k", JsonApiValue::newValueFromJson(JsonObject::newString("J")) } });
  } },
  WireCase{ "LargerThanTheInlineStorage", [] {
    PbufApiValuePtr root = newPbuf(apiValueObject);
    for (int i = 0; i < 300; i++) {
      // Names run p000 to p299 and text lengths run 200 + i. The total is therefore 300 × 200 + (0
      // + … + 299) = 104850 bytes, with letters cycling a to z.
      root->add(formatString("p%03d", i), root->newString(std::string(200 + i, static_cast<char>('a' + i % 26))));
    }
    return root;
  } }),
  [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// MARK: - round trips

class RoundTripTest : public ::testing::TestWithParam<ReadCase> {};

// Python's bytes go to a tree and back into a fresh message of the same type. Equal packed bytes
// mean that no field, presence flag or value changed on the way.
TEST_P(RoundTripTest, MessageToTreeAndBackGivesSameBytes)
{
  Envelope envelope(packedByPython(GetParam().envelope));
  ASSERT_NE(envelope.message, nullptr);
  ProtobufCMessage* original = envelope.subMessage(GetParam().field);
  ASSERT_NE(original, nullptr);
  PbufApiValuePtr tree = newPbuf();
  ASSERT_TRUE(Error::succeeded(tree->getObjectFromMessageFields(*original)));
  EXPECT_EQ(tree->description(), GetParam().parameters);

  // newMessage takes the original's own descriptor, so the copy is the same message type as the
  // sub-message that was read.
  ProtobufCMessage* copy = newMessage(*original->descriptor);
  ErrorPtr err = tree->putObjectIntoMessageFields(*copy);
  EXPECT_TRUE(Error::succeeded(err)) << Error::text(err);
  // The writer emits elements in name order, so each round-trip case lists its properties already
  // sorted. Otherwise the bytes would differ even though the tree matched.
  EXPECT_EQ(bytesToHex(packedMessage(*copy)), bytesToHex(packedMessage(*original)));
  // copy was allocated with malloc by newMessage, so free_unpacked can release it together with
  // what the write put into it.
  protobuf_c_message_free_unpacked(copy, nullptr);
}

// The cases sit at the edges: api_version 4294967295, INT64_MIN and UINT64_MAX property values,
// and a valueless element f read as null and written back as a name only. Others are the int32
// extremes for scene and group, fields explicitly set to zero, false or empty text that must stay
// present, and a generic request without params that must not gain an empty params list.
INSTANTIATE_TEST_SUITE_P(PythonRoundTrips, RoundTripTest, ::testing::Values(
  ReadCase{ "Hello", "type: VKVM_REQUEST_HELLO vkvm_request_hello { kVUID: \"K\" api_version: 4294967295 }",
    "vkvm_request_hello", "{ api_version:4294967295, kVUID:\"K\" }" },
  ReadCase{ "NestedPropertyTree",
    "type: VKVM_REQUEST_SET_PROPERTY vkvm_request_set_property { kVUID: \"X\" "
    "properties { name: \"a\" elements { name: \"b\" value { v_bytes: \"\\000\\377\" } } "
    "elements { name: \"c\" elements { name: \"d\" value { v_double: 2.5 } } } } "
    "properties { name: \"e\" value { v_uint64: 18446744073709551615 } } properties { name: \"f\" } "
    "properties { name: \"g\" value { v_int64: -9223372036854775808 } } properties { name: \"h\" value { v_bool: false } } }",
    "vkvm_request_set_property",
    "{ kVUID:\"X\", properties:{ a:{ b:00FF, c:{ d:2.500000 } }, e:18446744073709551615, f:null, "
    "g:-9223372036854775808, h:false } }" },
  ReadCase{ "CallSceneEveryField",
    "type: VKVM_NOTIFICATION_CALL_SCENE vkvm_send_call_scene { kVUID: \"A\" kVUID: \"B\" kVUID: \"C\" "
    "scene: -2147483648 force: false group: 2147483647 zone_id: 0 }",
    "vkvm_send_call_scene", "{ force:false, group:2147483647, kVUID:[ \"A\", \"B\", \"C\" ], scene:-2147483648, zone_id:0 }" },
  ReadCase{ "OutputChannelValueApplyLater",
    "type: VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE vkvm_send_output_channel_value { kVUID: \"A\" apply_now: false "
    "channel: 0 value: -0.25 channelId: \"\" }",
    "vkvm_send_output_channel_value",
    "{ apply_now:false, channel:0, channelId:\"\", kVUID:[ \"A\" ], value:-0.250000 }" },
  ReadCase{ "GenericRequestWithoutParams",
    "type: VKVM_REQUEST_GENERIC_REQUEST vkvm_request_generic_request { kVUID: \"X\" methodname: \"x-ruk-m\" }",
    "vkvm_request_generic_request", "{ kVUID:\"X\", methodname:\"x-ruk-m\" }" }),
  [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(PbufMessageMapping, MessageBuiltWithProtobufCSurvivesRoundTrip)
{
  // Built by hand on the stack, pointing at string literals and local arrays; it is only packed,
  // never freed.
  Vdcapi__PropertyValue number = VDCAPI__PROPERTY_VALUE__INIT;
  number.has_v_int64 = 1;
  number.v_int64 = 42;
  Vdcapi__PropertyElement leaf = VDCAPI__PROPERTY_ELEMENT__INIT;
  // The const_cast only satisfies protobuf-c's char* fields; packing only reads the string.
  leaf.name = const_cast<char*>("leaf");
  leaf.value = &number;
  Vdcapi__PropertyElement* leaves[] = { &leaf };
  Vdcapi__PropertyElement group = VDCAPI__PROPERTY_ELEMENT__INIT;
  group.name = const_cast<char*>("group");
  group.n_elements = 1;
  group.elements = leaves;
  Vdcapi__PropertyElement* changed[] = { &group };
  Vdcapi__VdcSendPushNotification push = VDCAPI__VDC__SEND_PUSH_NOTIFICATION__INIT;
  push.kvuid = const_cast<char*>("P");
  push.n_changedproperties = 1;
  push.changedproperties = changed;
  // These bytes are the reference that the rebuilt message must match.
  std::string bytes = packedMessage(push.base);

  Vdcapi__VdcSendPushNotification* unpacked = vdcapi__vdc__send_push_notification__unpack(
    nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  ASSERT_NE(unpacked, nullptr);
  PbufApiValuePtr tree = newPbuf();
  ASSERT_TRUE(Error::succeeded(tree->getObjectFromMessageFields(unpacked->base)));
  // The unpacked message is freed before the tree is inspected, so the tree must hold its own
  // copies of every name and value.
  vdcapi__vdc__send_push_notification__free_unpacked(unpacked, nullptr);
  // The group element with sub-elements becomes a nested object, and leaf's v_int64 gives 42.
  EXPECT_EQ(tree->description(), "{ changedproperties:{ group:{ leaf:42 } }, kVUID:\"P\" }");

  // Rebuilt in malloc'd memory, so free_unpacked can release it and everything the write put into
  // it.
  auto rebuilt = reinterpret_cast<Vdcapi__VdcSendPushNotification*>(newMessage(vdcapi__vdc__send_push_notification__descriptor));
  ASSERT_TRUE(Error::succeeded(tree->putObjectIntoMessageFields(rebuilt->base)));
  EXPECT_EQ(bytesToHex(packedMessage(rebuilt->base)), bytesToHex(bytes));
  vdcapi__vdc__send_push_notification__free_unpacked(rebuilt, nullptr);
}

/// Property elements named in descending order, one name twice (the later one holds 1001), the last
/// element a group holding the same again: built by protobuf-c, not packed.
class ElementList
{
public:
  // Fills count leaves named e(count-1) down to e000, each holding its index, then a second e005
  // holding 1001. With withGroup, a last element g holds a full copy of the same leaves.
  ElementList(int count, bool withGroup)
  {
    // The names come in descending order, the reverse of the name order the tree keeps.
    for (int i = count - 1; i >= 0; i--) addLeaf(formatString("e%03d", i), i);
    addLeaf("e005", 1001);
    if (!withGroup) return;
    // The group's leaves come from a second list owned through sub. Its pointer vector is not
    // changed afterwards, so group.elements stays valid.
    sub.reset(new ElementList(count, false));
    Vdcapi__PropertyElement group = VDCAPI__PROPERTY_ELEMENT__INIT;
    names.push_back("g");
    // sub's pointers are complete at this point, so the size and data taken here keep matching it.
    group.n_elements = sub->pointers.size();
    group.elements = sub->pointers.data();
    elements.push_back(group);
    // An empty value keeps values aligned by index with elements, although link gives the group no
    // value.
    values.emplace_back();
    link();
  }

  // One pointer per element, in element order, ready to be what a message's repeated field points
  // at.
  std::vector<Vdcapi__PropertyElement*> pointers;

private:
  void addLeaf(const std::string& name, int value)
  {
    // A leaf value with only v_int64 set.
    Vdcapi__PropertyValue number = VDCAPI__PROPERTY_VALUE__INIT;
    number.has_v_int64 = 1;
    number.v_int64 = value;
    values.push_back(number);
    names.push_back(name);
    Vdcapi__PropertyElement element = VDCAPI__PROPERTY_ELEMENT__INIT;
    elements.push_back(element);
    link();
  }
  // Rebuilt after every addition, so pointers covers all elements. Names and values are set by
  // index, which works because the three deques grow together.
  void link()
  {
    pointers.clear();
    // deque push_back never moves existing elements, so the c_str pointers of names and the
    // addresses of values and elements taken earlier stay valid as later ones are added.
    for (size_t i = 0; i < elements.size(); i++) {
      elements[i].name = const_cast<char*>(names[i].c_str());
      // The group is known by its name g, which no leaf has, and it gets sub-elements instead of a
      // value.
      if (names[i] != "g") elements[i].value = &values[i];
      pointers.push_back(&elements[i]);
    }
  }

  // deques rather than vectors, for the stable addresses link relies on.
  std::deque<std::string> names;
  std::deque<Vdcapi__PropertyValue> values;
  std::deque<Vdcapi__PropertyElement> elements;
  // Owns the group's leaves; null when withGroup is false.
  std::unique_ptr<ElementList> sub;
};

/// What adding the elements one by one gives.
ApiValuePtr addedOneByOne(int count, bool withGroup)
{
  // The same content built through add, in the same order, as the reference the read tree must
  // equal.
  ApiValuePtr object = newPbuf();
  object->setType(apiValueObject);
  for (int i = count - 1; i >= 0; i--) object->add(formatString("e%03d", i), object->newInt64(i));
  // The second e005 is added after the first, which matches reading a message where the later
  // element wins.
  object->add("e005", object->newInt64(1001));
  // g gets its own copy of the leaves, with no further group inside.
  if (withGroup) object->add("g", addedOneByOne(count, false));
  return object;
}

class ManyElementsTest : public ::testing::TestWithParam<int> {};

TEST_P(ManyElementsTest, GiveTheObjectThatAddingThemOneByOneGives)
{
  const int count = GetParam();
  // The list has count + 2 top-level elements: count leaves, the repeated e005 and g. For count 3,
  // e005 is not among e000 to e002, so it appears only once.
  ElementList list(count, true);
  Vdcapi__VdcSendPushNotification push = VDCAPI__VDC__SEND_PUSH_NOTIFICATION__INIT;
  push.n_changedproperties = list.pointers.size();
  // This message lives on the stack and points into list; it is only read, never packed or freed.
  push.changedproperties = list.pointers.data();
  PbufApiValuePtr tree = newPbuf();
  ASSERT_TRUE(Error::succeeded(tree->getObjectFromMessageFields(push.base)));
  ApiValuePtr changed = tree->get("changedproperties");
  ASSERT_TRUE(changed);
  // Equal descriptions mean the same members, in the same name order, with the same values.
  EXPECT_EQ(addedOneByOne(count, true)->description(), changed->description());
  // The later e005 wins, giving 1001 rather than 5.
  EXPECT_EQ(1001, changed->get("e005")->int64Value());
  // The first element, e(count-1), is still found after reordering; for count 300 that is e299
  // holding 299.
  EXPECT_EQ(count - 1, changed->get(formatString("e%03d", count - 1))->int64Value());
  EXPECT_EQ(0, changed->get("g")->get("e000")->int64Value());
  // A name that is only a prefix of other names finds nothing.
  EXPECT_FALSE(changed->get("e"));
}

// few elements are added in place, many appended and sorted once
INSTANTIATE_TEST_SUITE_P(Counts, ManyElementsTest, ::testing::Values(3, 31, 32, 33, 300));

// MARK: - nesting limits

/// A set-property message whose first property nests `levels` property elements.
std::string nestedSetProperty(int levels)
{
  // innermost first: each level wraps the previous one as its only sub-element (field 3)
  std::string element = std::string("\x0a\x01", 2) + "z";
  // Each pass wraps the current element in a new one named n, so a value of L for levels gives L
  // elements nested L deep.
  for (int i = 1; i < levels; i++) {
    std::string inner = element;
    element = std::string("\x0a\x01", 2) + "n";
    element += '\x1a';
    // The inner element's length follows its key as a base-128 varint.
    size_t length = inner.size();
    // Seven bits go in each byte, low bits first, with the high bit set on every byte but the
    // last. A length of 200 is written as 0xC8 0x01.
    while (length >= 0x80) {
      element += static_cast<char>((length & 0x7F) | 0x80);
      length >>= 7;
    }
    // The last byte is below 0x80, which ends the varint.
    element += static_cast<char>(length);
    element += inner;
  }
  std::string message = "\x12";   // properties, field 2
  // The whole nest gets its length prefix the same way. With one level the element is 3 bytes, so
  // the message is 5 bytes and its length byte is 3.
  size_t length = element.size();
  while (length >= 0x80) {
    message += static_cast<char>((length & 0x7F) | 0x80);
    length >>= 7;
  }
  message += static_cast<char>(length);
  return message + element;
}

// levels is the number of elements the first property nests, and accepted says whether that depth
// must pass.
struct DepthCase { const char* name; int levels; bool accepted; };
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class NestingTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(NestingTest, ReadingRefusesTreesBeyondLimit)
{
  // The test requires protobuf-c to unpack even the deepest case, so any refusal has to come from
  // the mapping.
  std::string bytes = nestedSetProperty(GetParam().levels);
  Vdcapi__VkvmRequestSetProperty* message = vdcapi__vkvm__request_set_property__unpack(
    nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  ASSERT_NE(message, nullptr);
  PbufApiValuePtr tree = newPbuf();
  ErrorPtr err = tree->getObjectFromMessageFields(message->base);
  // The message is freed before the tree is walked, so the tree must hold its own data.
  vdcapi__vkvm__request_set_property__free_unpacked(message, nullptr);
  EXPECT_EQ(Error::succeeded(err), GetParam().accepted) << Error::text(err);
  if (GetParam().accepted) {
    int depth = 0;
    ApiValuePtr level = tree->get("properties");
    // Counts the nested objects along the n chain. The innermost object holds z, whose null value
    // ends the walk. With one level, properties is { z:null } and depth is 1.
    while (level && level->isType(apiValueObject)) {
      depth++;
      level = level->get("n") ? level->get("n") : level->get("z");
    }
    EXPECT_EQ(depth, GetParam().levels);
  }
  else {
    // A refusal must name the limit: 64 levels pass and 65 fail.
    EXPECT_NE(Error::text(err).find("deeper than 64"), std::string::npos) << Error::text(err);
  }
}

TEST_P(NestingTest, WritingRefusesTreesBeyondLimit)
{
  // Builds the same chain as a tree. properties sits at the top, levels - 1 nested objects are
  // named n, and the innermost holds a null z, so there are levels objects in all.
  PbufApiValuePtr properties = newPbuf(apiValueObject);
  ApiValuePtr level = properties;
  for (int i = 1; i < GetParam().levels; i++) {
    ApiValuePtr child = level->newObject();
    level->add("n", child);
    level = child;
  }
  level->add("z", level->newNull());
  Vdcapi__VdcResponseGetProperty* answer =
    reinterpret_cast<Vdcapi__VdcResponseGetProperty*>(newMessage(vdcapi__vdc__response_get_property__descriptor));
  const ProtobufCFieldDescriptor* field =
    protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__response_get_property__descriptor, "properties");
  // Beyond 64 levels this must return an error. Whatever it wrote before stopping still has to be
  // freed with the message.
  ErrorPtr err = properties->putValueIntoField(*field, answer->base);
  EXPECT_EQ(Error::succeeded(err), GetParam().accepted) << Error::text(err);
  // what was written before the refusal belongs to the message and is released with it
  vdcapi__vdc__response_get_property__free_unpacked(answer, nullptr);
}

TEST_P(NestingTest, WritingToTheWireRefusesTreesBeyondLimit)
{
  PbufApiValuePtr properties = newPbuf(apiValueObject);
  ApiValuePtr level = properties;
  for (int i = 1; i < GetParam().levels; i++) {
    ApiValuePtr child = level->newObject();
    level->add("n", child);
    level = child;
  }
  level->add("z", level->newNull());
  PbufReverseWriter writer;
  // The direct writer must enforce the same limit and report it with the same wording.
  ErrorPtr err = properties->writePropertyElements(writer, 1);
  EXPECT_EQ(Error::succeeded(err), GetParam().accepted) << Error::text(err);
  if (!GetParam().accepted) {
    EXPECT_NE(Error::text(err).find("deeper than 64"), std::string::npos) << Error::text(err);
  }
}

// 64 nested objects are the most accepted. 65 and 3000 must both be refused on the read path and
// on both write paths.
INSTANTIATE_TEST_SUITE_P(PropertyTreeDepths, NestingTest, ::testing::Values(
  DepthCase{ "OneLevel", 1, true },
  DepthCase{ "AtLimit", 64, true },
  DepthCase{ "OneBeyondLimit", 65, false },
  DepthCase{ "FarBeyondLimit", 3000, false }),
  [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

} // namespace
