// The generated vDC API schema: its envelope layout, protobuf-c's handling of
// required fields, defaults and hostile input, and agreement on the wire with
// Python's protobuf generated from the same schema.

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukutils/string_utils.hpp"
#include "rukvdc/pbuf/vdcapi.pb-c.h"
#include "test_wire_peer.hpp"

using ruk::WirePeerResult;
using ruk::bytesToHex;
using ruk::hexToBytes;
using ruk::runWirePeer;

namespace {

// ---- helpers ----

std::string packEnvelope(const Vdcapi__Message& message)
{
  // Sized by get_packed_size first, because pack takes no length and writes exactly that many
  // bytes.
  std::string bytes(vdcapi__message__get_packed_size(&message), '\0');
  vdcapi__message__pack(&message, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

/// Owns an envelope unpacked by protobuf-c; null when unpacking failed.
struct Unpacked
{
  // A null allocator selects protobuf-c's default one. Unpack returns null on malformed input or a
  // missing required field, and the tests read that result from message.
  explicit Unpacked(const std::string& bytes) :
    message(vdcapi__message__unpack(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())))
  {}
  // free_unpacked releases the whole tree, sub-messages and strings included, so no test frees
  // parts itself.
  ~Unpacked() { if (message) vdcapi__message__free_unpacked(message, nullptr); }
  // Copying is forbidden, so one unpacked tree is never freed twice.
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;
  Vdcapi__Message* message;
};

// ---- envelope layout ----

struct EnvelopeFieldCase
{
  // Enum number of the envelope's type, looked up in the type descriptor.
  int typeValue;
  const char* typeName;
  // Number of the envelope field that carries this type's sub-message.
  unsigned fieldNumber;
  const char* fieldName;
  // Short message name; the check adds the "vdcapi." package prefix.
  const char* subMessageName;
};
void PrintTo(const EnvelopeFieldCase& c, std::ostream* os) { *os << c.typeName; }

class EnvelopeFieldTest : public ::testing::TestWithParam<EnvelopeFieldCase> {};

TEST_P(EnvelopeFieldTest, TypeNamesItsEnvelopeField)
{
  const auto& c = GetParam();
  // Null for a number the enum does not define, which the assertion turns into a failure before
  // the name is compared.
  const ProtobufCEnumValue* typeValue = protobuf_c_enum_descriptor_get_value(&vdcapi__type__descriptor, c.typeValue);
  ASSERT_NE(typeValue, nullptr);
  EXPECT_STREQ(typeValue->name, c.typeName);

  const ProtobufCFieldDescriptor* field = protobuf_c_message_descriptor_get_field(&vdcapi__message__descriptor, c.fieldNumber);
  ASSERT_NE(field, nullptr);
  EXPECT_STREQ(field->name, c.fieldName);
  // Optional, so an envelope carries only the sub-message its type needs.
  EXPECT_EQ(field->label, PROTOBUF_C_LABEL_OPTIONAL);
  // ASSERT stops here, because field->descriptor is a message descriptor only when the type is
  // MESSAGE.
  ASSERT_EQ(field->type, PROTOBUF_C_TYPE_MESSAGE);
  EXPECT_EQ(std::string(static_cast<const ProtobufCMessageDescriptor*>(field->descriptor)->name), std::string("vdcapi.") + c.subMessageName);
}

// Names follow the schema as they stand: for the notification types the envelope field says send
// where the type says NOTIFICATION. Field numbers run from 100 except for generic_response at 3.
INSTANTIATE_TEST_SUITE_P(Types, EnvelopeFieldTest, ::testing::Values(
  EnvelopeFieldCase{ 1, "GENERIC_RESPONSE", 3, "generic_response", "GenericResponse" },
  EnvelopeFieldCase{ 2, "VKVM_REQUEST_HELLO", 100, "vkvm_request_hello", "vkvm_RequestHello" },
  EnvelopeFieldCase{ 3, "VDC_RESPONSE_HELLO", 101, "vdc_response_hello", "vdc_ResponseHello" },
  EnvelopeFieldCase{ 4, "VKVM_REQUEST_GET_PROPERTY", 102, "vkvm_request_get_property", "vkvm_RequestGetProperty" },
  EnvelopeFieldCase{ 5, "VDC_RESPONSE_GET_PROPERTY", 103, "vdc_response_get_property", "vdc_ResponseGetProperty" },
  EnvelopeFieldCase{ 6, "VKVM_REQUEST_SET_PROPERTY", 104, "vkvm_request_set_property", "vkvm_RequestSetProperty" },
  EnvelopeFieldCase{ 8, "VKVM_SEND_PING", 105, "vkvm_send_ping", "vkvm_SendPing" },
  EnvelopeFieldCase{ 9, "VDC_SEND_PONG", 106, "vdc_send_pong", "vdc_SendPong" },
  EnvelopeFieldCase{ 10, "VDC_SEND_ANNOUNCE_DEVICE", 107, "vdc_send_announce_device", "vdc_SendAnnounceDevice" },
  EnvelopeFieldCase{ 11, "VDC_SEND_VANISH", 108, "vdc_send_vanish", "vdc_SendVanish" },
  EnvelopeFieldCase{ 12, "VDC_SEND_PUSH_NOTIFICATION", 109, "vdc_send_push_notification", "vdc_SendPushNotification" },
  EnvelopeFieldCase{ 13, "VKVM_SEND_REMOVE", 110, "vkvm_send_remove", "vkvm_SendRemove" },
  EnvelopeFieldCase{ 14, "VKVM_SEND_BYE", 111, "vkvm_send_bye", "vkvm_SendBye" },
  EnvelopeFieldCase{ 15, "VKVM_NOTIFICATION_CALL_SCENE", 112, "vkvm_send_call_scene", "vkvm_NotificationCallScene" },
  EnvelopeFieldCase{ 16, "VKVM_NOTIFICATION_SAVE_SCENE", 113, "vkvm_send_save_scene", "vkvm_NotificationSaveScene" },
  EnvelopeFieldCase{ 17, "VKVM_NOTIFICATION_UNDO_SCENE", 114, "vkvm_send_undo_scene", "vkvm_NotificationUndoScene" },
  EnvelopeFieldCase{ 18, "VKVM_NOTIFICATION_SET_LOCAL_PRIO", 115, "vkvm_send_set_local_prio", "vkvm_NotificationSetLocalPrio" },
  EnvelopeFieldCase{ 19, "VKVM_NOTIFICATION_CALL_MIN_SCENE", 116, "vkvm_send_call_min_scene", "vkvm_NotificationCallMinScene" },
  EnvelopeFieldCase{ 20, "VKVM_NOTIFICATION_IDENTIFY", 117, "vkvm_send_identify", "vkvm_NotificationIdentify" },
  EnvelopeFieldCase{ 21, "VKVM_NOTIFICATION_SET_CONTROL_VALUE", 118, "vkvm_send_set_control_value", "vkvm_NotificationSetControlValue" },
  EnvelopeFieldCase{ 22, "VDC_SEND_IDENTIFY", 119, "vdc_send_identify", "vdc_SendIdentify" },
  EnvelopeFieldCase{ 23, "VDC_SEND_ANNOUNCE_VDC", 120, "vdc_send_announce_vdc", "vdc_SendAnnounceVdc" },
  EnvelopeFieldCase{ 24, "VKVM_NOTIFICATION_DIM_CHANNEL", 121, "vkvm_send_dim_channel", "vkvm_NotificationDimChannel" },
  EnvelopeFieldCase{ 25, "VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE", 122, "vkvm_send_output_channel_value", "vkvm_NotificationSetOutputChannelValue" },
  EnvelopeFieldCase{ 26, "VKVM_REQUEST_GENERIC_REQUEST", 123, "vkvm_request_generic_request", "vkvm_RequestGenericRequest" }),
  [](const ::testing::TestParamInfo<EnvelopeFieldCase>& info) { return std::string(info.param.typeName); });

TEST(VdcApiSchema, TypeSevenIsNotAssigned)
{
  // 7 lies between assigned numbers and must stay undefined.
  EXPECT_EQ(protobuf_c_enum_descriptor_get_value(&vdcapi__type__descriptor, 7), nullptr);
}

TEST(VdcApiSchema, FieldNamesKeepTheirCaseInDescriptors)
{
  // parameter names on the API are the descriptor names, not protobuf-c's lower-cased C members
  EXPECT_NE(protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vkvm__request_hello__descriptor, "kVUID"), nullptr);
  // The lookup is by exact name, so mixed-case names such as vdc_kVUID and channelId must be found
  // as written.
  EXPECT_NE(protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__send_announce_device__descriptor, "vdc_kVUID"), nullptr);
  EXPECT_NE(protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vkvm__notification_dim_channel__descriptor, "channelId"), nullptr);
  EXPECT_NE(protobuf_c_message_descriptor_get_field_by_name(&vdcapi__generic_response__descriptor, "userMessageToBeTranslated"), nullptr);
}

TEST(VdcApiSchema, NoRepeatedFieldIsPacked)
{
  // These four messages hold the repeated fields checked here; without the packed flag, protobuf-c
  // writes each element with its own tag.
  const ProtobufCMessageDescriptor* descriptors[] = {
    &vdcapi__property_element__descriptor, &vdcapi__vkvm__notification_call_scene__descriptor,
    &vdcapi__vdc__send_push_notification__descriptor, &vdcapi__vkvm__request_generic_request__descriptor };
  for (auto descriptor : descriptors) {
    for (unsigned i = 0; i < descriptor->n_fields; i++) {
      // The streamed text names the message and field whose flag is set.
      EXPECT_EQ(descriptor->fields[i].flags & PROTOBUF_C_FIELD_FLAG_PACKED, 0u)
        << descriptor->name << "." << descriptor->fields[i].name;
    }
  }
}

// ---- protobuf-c unpacking ----

TEST(VdcApiSchema, EnvelopeWithoutTypeFailsToUnpack)
{
  Unpacked unpacked(std::string("\x10\x05", 2));   // message_id 5 only
  // type is required, so protobuf-c refuses the whole envelope.
  EXPECT_EQ(unpacked.message, nullptr);
}

TEST(VdcApiSchema, EnvelopeWithOnlyTypeHasNoIdAndNoSubMessage)
{
  Unpacked unpacked(std::string("\x08\x0E", 2));   // type VKVM_SEND_BYE
  ASSERT_NE(unpacked.message, nullptr);
  EXPECT_EQ(unpacked.message->type, VDCAPI__TYPE__VKVM_SEND_BYE);
  // message_id is optional, and has_message_id tells its absence apart from an id of 0.
  EXPECT_FALSE(unpacked.message->has_message_id);
  const ProtobufCMessageDescriptor& d = vdcapi__message__descriptor;
  // Walks every message-typed field through the descriptor, so each sub-message field in the
  // schema is checked without being named here.
  for (unsigned i = 0; i < d.n_fields; i++) {
    if (d.fields[i].type != PROTOBUF_C_TYPE_MESSAGE) continue;
    // offset is the member's byte position in the C struct; the pointer read there is that
    // sub-message, which must be null when absent.
    void* subMessage = *reinterpret_cast<void**>(reinterpret_cast<char*>(unpacked.message) + d.fields[i].offset);
    EXPECT_EQ(subMessage, nullptr) << d.fields[i].name;
  }
}

TEST(VdcApiSchema, UnassignedTypeNumbersSurviveUnpacking)
{
  // the transport answers them as unknown methods, so the number must get through
  Unpacked seven(std::string("\x08\x07", 2));
  // The enum member keeps the raw number even though 7 and 99 name no type.
  ASSERT_NE(seven.message, nullptr);
  EXPECT_EQ(static_cast<int>(seven.message->type), 7);
  Unpacked ninetyNine(std::string("\x08\x63", 2));
  ASSERT_NE(ninetyNine.message, nullptr);
  EXPECT_EQ(static_cast<int>(ninetyNine.message->type), 99);
}

TEST(VdcApiSchema, ApplyNowDefaultsToTrueWhenAbsent)
{
  // type 25 with an empty set-output-channel-value sub-message (field 122)
  Unpacked unpacked(std::string("\x08\x19\xD2\x07\x00", 5));
  ASSERT_NE(unpacked.message, nullptr);
  ASSERT_NE(unpacked.message->vkvm_send_output_channel_value, nullptr);
  // has_apply_now reports the field as absent, while apply_now holds the schema default true
  // rather than 0.
  EXPECT_FALSE(unpacked.message->vkvm_send_output_channel_value->has_apply_now);
  EXPECT_TRUE(unpacked.message->vkvm_send_output_channel_value->apply_now);
  // The Python peer's output for "default" is pinned to "False True", the same absent-then-true
  // pair checked above on the protobuf-c side.
  EXPECT_EQ(runWirePeer({ "default" }).output, "False True");
}

struct MalformedCase { const char* name; std::string bytes; };
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
class MalformedEnvelopeTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedEnvelopeTest, IsRefusedWithoutHarm)
{
  // Each input must give null, and the test process must survive the attempt.
  Unpacked unpacked(GetParam().bytes);
  EXPECT_EQ(unpacked.message, nullptr);
}

// The names state what is wrong with each byte string; the last is well-formed on the wire but
// lacks a required field inside its sub-message.
INSTANTIATE_TEST_SUITE_P(Inputs, MalformedEnvelopeTest, ::testing::Values(
  MalformedCase{ "Empty", std::string() },
  MalformedCase{ "TruncatedVarint", std::string("\x08\x82", 2) },
  MalformedCase{ "InvalidWireType", std::string("\x08\x02\x0F", 3) },
  MalformedCase{ "LengthBeyondEnd", std::string("\x08\x02\xA2\x06\x7F\x0A\x01\x41", 8) },
  MalformedCase{ "SubMessageLengthBeyondEnd", std::string("\x08\x05\xBA\x06\x04\x0A\x05\x0A\x00", 9) },
  MalformedCase{ "SubMessageMissingRequiredField", std::string("\x08\x01\x1A\x02\x12\x00", 6) }),
  [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

/// Wraps a property element into `levels` nested levels through field 3 (`elements`), stopping
/// before the encoding exceeds maxBytes.
std::string nestedElements(size_t maxBytes, int& levels)
{
  // Built from the innermost element outward: each round wraps the current encoding in one more
  // element by putting the tag byte and its length in front.
  std::string encoded;
  levels = 0;
  for (;;) {
    std::string head = "\x1A";
    size_t length = encoded.size();
    // The length is a varint: seven bits per byte from the lowest, with the high bit set on every
    // byte but the last, so 200 becomes 0xC8 0x01.
    do {
      uint8_t b = length & 0x7F;
      length >>= 7;
      head += static_cast<char>(length ? b | 0x80 : b);
    } while (length);
    // Stops before a level that would not fit, so the result never exceeds maxBytes and levels
    // counts only wrappers actually added.
    if (head.size() + encoded.size() > maxBytes) break;
    encoded = head + encoded;
    levels++;
  }
  return encoded;
}

TEST(VdcApiSchema, PropertyElementsNestToTheFrameLimit)
{
  // the deepest tree a 16384-byte frame can carry must unpack and free without exhausting the stack
  int levels = 0;
  std::string bytes = nestedElements(16384 - 64, levels);
  // Each level costs the tag byte plus one or two length bytes. 16320 bytes therefore hold about
  // 5460 levels: 64 two-byte levels, then three bytes each.
  ASSERT_GT(levels, 5000);
  Vdcapi__PropertyElement* element = vdcapi__property_element__unpack(
    nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  ASSERT_NE(element, nullptr);
  int depth = 0;
  // Follows the single child at each level; the innermost element has no children, so the count
  // ends at exactly the number of wrappers.
  for (const Vdcapi__PropertyElement* e = element; e->n_elements == 1; e = e->elements[0]) depth++;
  EXPECT_EQ(depth, levels);
  // Freeing has to walk the full depth as well.
  vdcapi__property_element__free_unpacked(element, nullptr);
}

// ---- packed by protobuf-c, decoded by Python ----

struct PackedByCCase
{
  const char* name;
  // Builds and packs one envelope. Its parts live on the builder's stack and are valid only until
  // packEnvelope has copied the bytes out.
  std::string (*build)();
  const char* pythonText;   // Python's one-line text format of the decoded envelope
};
void PrintTo(const PackedByCCase& c, std::ostream* os) { *os << c.name; }

class PackedByProtobufCTest : public ::testing::TestWithParam<PackedByCCase> {};

TEST_P(PackedByProtobufCTest, DecodesToTheSameFieldsInPython)
{
  // The packed bytes go to the peer as hex; the peer decodes them with Python's generated classes
  // and prints the text format, which is compared whole.
  WirePeerResult result = runWirePeer({ "decode", bytesToHex(GetParam().build()) });
  // On a nonzero exit, the output holds the peer's error text, shown with the failure.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, GetParam().pythonText);
}

std::string buildHelloRequest()
{
  // String fields take char*, hence const_cast on literals; packing only reads them.
  Vdcapi__VkvmRequestHello hello = VDCAPI__VKVM__REQUEST_HELLO__INIT;
  hello.kvuid = const_cast<char*>("9888DD3DB3454109B0882673306D0C6500");
  // Optional scalars are written only when their has_ flag is set.
  hello.has_api_version = true;
  hello.api_version = 3;
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
  m.has_message_id = true;
  m.message_id = 1;
  m.vkvm_request_hello = &hello;
  return packEnvelope(m);
}

std::string buildErrorResponse()
{
  Vdcapi__GenericResponse response = VDCAPI__GENERIC_RESPONSE__INIT;
  response.code = VDCAPI__RESULT_CODE__ERR_NOT_FOUND;
  response.description = const_cast<char*>("unknown target");
  response.has_errortype = true;
  response.errortype = VDCAPI__ERROR_TYPE__OVERLOADED;
  // UTF-8 text, which Python's text format shows as the octal escapes \303\244.
  response.usermessagetobetranslated = const_cast<char*>("Ger\xC3\xA4t fehlt");
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__GENERIC_RESPONSE;
  m.has_message_id = true;
  // The largest uint32 message_id must survive the round trip through Python.
  m.message_id = 4294967295u;
  m.generic_response = &response;
  return packEnvelope(m);
}

std::string buildBareOkResponse()
{
  Vdcapi__GenericResponse response = VDCAPI__GENERIC_RESPONSE__INIT;
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  // type and code stay at their INIT values, which the expected text shows as GENERIC_RESPONSE and
  // ERR_OK; no message_id appears because has_message_id stays false.
  m.generic_response = &response;
  return packEnvelope(m);
}

std::string buildPropertyTree()
{
  Vdcapi__PropertyValue vBool = VDCAPI__PROPERTY_VALUE__INIT;
  vBool.has_v_bool = true;
  vBool.v_bool = true;
  Vdcapi__PropertyValue vUint = VDCAPI__PROPERTY_VALUE__INIT;
  vUint.has_v_uint64 = true;
  vUint.v_uint64 = UINT64_MAX;
  Vdcapi__PropertyValue vInt = VDCAPI__PROPERTY_VALUE__INIT;
  vInt.has_v_int64 = true;
  vInt.v_int64 = INT64_MIN;
  Vdcapi__PropertyValue vDouble = VDCAPI__PROPERTY_VALUE__INIT;
  vDouble.has_v_double = true;
  vDouble.v_double = -0.25;
  Vdcapi__PropertyValue vString = VDCAPI__PROPERTY_VALUE__INIT;
  vString.v_string = const_cast<char*>("lamp");
  // Holds a zero byte, so a bytes field cut at NUL would show up in the text.
  static uint8_t rawBytes[] = { 0x00, 0xFF, 0x41 };
  Vdcapi__PropertyValue vBytes = VDCAPI__PROPERTY_VALUE__INIT;
  vBytes.has_v_bytes = true;
  vBytes.v_bytes.len = sizeof(rawBytes);
  vBytes.v_bytes.data = rawBytes;

  Vdcapi__PropertyElement leaves[5];
  const char* leafNames[] = { "b", "u", "i", "d", "raw" };
  Vdcapi__PropertyValue* leafValues[] = { &vBool, &vUint, &vInt, &vDouble, &vBytes };
  Vdcapi__PropertyElement* leafPointers[5];
  // The init function gives each array element the same defaults the INIT macro gives a single
  // variable.
  for (int i = 0; i < 5; i++) {
    vdcapi__property_element__init(&leaves[i]);
    leaves[i].name = const_cast<char*>(leafNames[i]);
    leaves[i].value = leafValues[i];
    leafPointers[i] = &leaves[i];
  }
  Vdcapi__PropertyElement name = VDCAPI__PROPERTY_ELEMENT__INIT;
  name.name = const_cast<char*>("name");
  name.value = &vString;
  Vdcapi__PropertyElement values = VDCAPI__PROPERTY_ELEMENT__INIT;
  values.name = const_cast<char*>("values");
  values.n_elements = 5;
  // n_elements must match the array, since packing reads exactly that many pointers.
  values.elements = leafPointers;
  // An element with a name but neither value nor children still appears, as properties { name: "x"
  // }.
  Vdcapi__PropertyElement bare = VDCAPI__PROPERTY_ELEMENT__INIT;
  bare.name = const_cast<char*>("x");
  Vdcapi__PropertyElement* top[] = { &name, &values, &bare };

  Vdcapi__VdcResponseGetProperty answer = VDCAPI__VDC__RESPONSE_GET_PROPERTY__INIT;
  answer.n_properties = 3;
  answer.properties = top;
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__VDC_RESPONSE_GET_PROPERTY;
  m.has_message_id = true;
  m.message_id = 7;
  m.vdc_response_get_property = &answer;
  return packEnvelope(m);
}

std::string buildCallSceneWithoutForce()
{
  char* ids[] = { const_cast<char*>("A1"), const_cast<char*>("B2") };
  Vdcapi__VkvmNotificationCallScene call = VDCAPI__VKVM__NOTIFICATION_CALL_SCENE__INIT;
  // A repeated string is a count plus an array of char*, and pack reads n_kvuid entries from it.
  call.n_kvuid = 2;
  call.kvuid = ids;
  call.has_scene = true;
  call.scene = 5;
  call.has_zone_id = true;
  call.zone_id = 0;   // present although zero
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__VKVM_NOTIFICATION_CALL_SCENE;
  m.vkvm_send_call_scene = &call;
  return packEnvelope(m);
}

std::string buildOutputChannelValueNotApplied()
{
  Vdcapi__VkvmNotificationSetOutputChannelValue set = VDCAPI__VKVM__NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE__INIT;
  // With has_apply_now set, false is written even though the schema default is true.
  set.has_apply_now = true;
  set.apply_now = false;
  set.has_channel = true;
  set.channel = 1;
  set.has_value = true;
  set.value = 42.5;
  set.channelid = const_cast<char*>("brightness");
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE;
  m.vkvm_send_output_channel_value = &set;
  return packEnvelope(m);
}

std::string buildDimChannelNegative()
{
  Vdcapi__VkvmNotificationDimChannel dim = VDCAPI__VKVM__NOTIFICATION_DIM_CHANNEL__INIT;
  dim.has_mode = true;
  dim.mode = -1;
  dim.has_group = true;
  // INT32_MIN, spelled this way because the literal 2147483648 does not fit an int. The expected
  // text lists area before group, in Python's order rather than the order set here.
  dim.group = -2147483647 - 1;
  dim.has_area = true;
  dim.area = 4;
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__VKVM_NOTIFICATION_DIM_CHANNEL;
  m.vkvm_send_dim_channel = &dim;
  return packEnvelope(m);
}

std::string buildPushNotification()
{
  Vdcapi__PropertyValue state = VDCAPI__PROPERTY_VALUE__INIT;
  state.v_string = const_cast<char*>("running");
  Vdcapi__PropertyElement changed = VDCAPI__PROPERTY_ELEMENT__INIT;
  changed.name = const_cast<char*>("operationState");
  changed.value = &state;
  Vdcapi__PropertyElement event = VDCAPI__PROPERTY_ELEMENT__INIT;
  event.name = const_cast<char*>("programFinished");
  // One-element pointer arrays for the two repeated element lists.
  Vdcapi__PropertyElement* changedList[] = { &changed };
  Vdcapi__PropertyElement* eventList[] = { &event };
  Vdcapi__VdcSendPushNotification push = VDCAPI__VDC__SEND_PUSH_NOTIFICATION__INIT;
  push.kvuid = const_cast<char*>("C0FFEE");
  push.n_changedproperties = 1;
  push.changedproperties = changedList;
  push.n_deviceevents = 1;
  push.deviceevents = eventList;
  Vdcapi__Message m = VDCAPI__MESSAGE__INIT;
  m.type = VDCAPI__TYPE__VDC_SEND_PUSH_NOTIFICATION;
  m.vdc_send_push_notification = &push;
  return packEnvelope(m);
}

INSTANTIATE_TEST_SUITE_P(Messages, PackedByProtobufCTest, ::testing::Values(
  PackedByCCase{ "HelloRequest", buildHelloRequest,
    "type: VKVM_REQUEST_HELLO message_id: 1 vkvm_request_hello { kVUID: \"9888DD3DB3454109B0882673306D0C6500\" api_version: 3 }" },
  PackedByCCase{ "ErrorResponseWithAllFields", buildErrorResponse,
    "type: GENERIC_RESPONSE message_id: 4294967295 generic_response { code: ERR_NOT_FOUND description: \"unknown target\" "
    "errorType: OVERLOADED userMessageToBeTranslated: \"Ger\\303\\244t fehlt\" }" },
  PackedByCCase{ "BareOkResponse", buildBareOkResponse,
    "type: GENERIC_RESPONSE generic_response { code: ERR_OK }" },
  PackedByCCase{ "PropertyTreeWithEveryValueKind", buildPropertyTree,
    "type: VDC_RESPONSE_GET_PROPERTY message_id: 7 vdc_response_get_property { "
    "properties { name: \"name\" value { v_string: \"lamp\" } } "
    "properties { name: \"values\" "
    "elements { name: \"b\" value { v_bool: true } } "
    "elements { name: \"u\" value { v_uint64: 18446744073709551615 } } "
    "elements { name: \"i\" value { v_int64: -9223372036854775808 } } "
    "elements { name: \"d\" value { v_double: -0.25 } } "
    "elements { name: \"raw\" value { v_bytes: \"\\000\\377A\" } } } "
    "properties { name: \"x\" } }" },
  PackedByCCase{ "CallSceneWithoutForce", buildCallSceneWithoutForce,
    "type: VKVM_NOTIFICATION_CALL_SCENE vkvm_send_call_scene { kVUID: \"A1\" kVUID: \"B2\" scene: 5 zone_id: 0 }" },
  PackedByCCase{ "OutputChannelValueNotApplied", buildOutputChannelValueNotApplied,
    "type: VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE vkvm_send_output_channel_value { "
    "apply_now: false channel: 1 value: 42.5 channelId: \"brightness\" }" },
  PackedByCCase{ "DimChannelNegativeNumbers", buildDimChannelNegative,
    "type: VKVM_NOTIFICATION_DIM_CHANNEL vkvm_send_dim_channel { mode: -1 area: 4 group: -2147483648 }" },
  PackedByCCase{ "PushNotification", buildPushNotification,
    "type: VDC_SEND_PUSH_NOTIFICATION vdc_send_push_notification { kVUID: \"C0FFEE\" "
    "changedproperties { name: \"operationState\" value { v_string: \"running\" } } "
    "deviceevents { name: \"programFinished\" } }" }),
  [](const ::testing::TestParamInfo<PackedByCCase>& info) { return std::string(info.param.name); });

// ---- packed by Python, unpacked by protobuf-c ----

struct PackedByPythonCase
{
  const char* name;
  const char* pythonText;   // text format handed to Python
  void (*check)(const Vdcapi__Message& m);
};
void PrintTo(const PackedByPythonCase& c, std::ostream* os) { *os << c.name; }

class PackedByPythonTest : public ::testing::TestWithParam<PackedByPythonCase> {};

TEST_P(PackedByPythonTest, UnpacksToTheSameFieldsWithProtobufC)
{
  // The peer encodes the text format with Python and prints the bytes as hex, which is read back
  // without blanks.
  WirePeerResult result = runWirePeer({ "encode", GetParam().pythonText });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  Unpacked unpacked(hexToBytes(result.output.c_str(), false));
  ASSERT_NE(unpacked.message, nullptr) << result.output;
  // No unknown fields means every field Python wrote matched a protobuf-c field by number and wire
  // type.
  EXPECT_EQ(unpacked.message->base.n_unknown_fields, 0u);
  GetParam().check(*unpacked.message);
}

void checkHelloRequest(const Vdcapi__Message& m)
{
  EXPECT_EQ(m.type, VDCAPI__TYPE__VKVM_REQUEST_HELLO);
  EXPECT_TRUE(m.has_message_id);
  // The largest uint32 id arrives intact.
  EXPECT_EQ(m.message_id, 4294967295u);
  ASSERT_NE(m.vkvm_request_hello, nullptr);
  EXPECT_STREQ(m.vkvm_request_hello->kvuid, "C0FFEE");
  EXPECT_TRUE(m.vkvm_request_hello->has_api_version);
  EXPECT_EQ(m.vkvm_request_hello->api_version, 2u);
}

void checkErrorResponse(const Vdcapi__Message& m)
{
  EXPECT_EQ(m.type, VDCAPI__TYPE__GENERIC_RESPONSE);
  ASSERT_NE(m.generic_response, nullptr);
  EXPECT_EQ(m.generic_response->code, VDCAPI__RESULT_CODE__ERR_NOT_AUTHORIZED);
  EXPECT_STREQ(m.generic_response->description, "no session");
  EXPECT_TRUE(m.generic_response->has_errortype);
  EXPECT_EQ(m.generic_response->errortype, VDCAPI__ERROR_TYPE__UNIMPLEMENTED);
  EXPECT_STREQ(m.generic_response->usermessagetobetranslated, "try again");
}

void checkSetPropertyTree(const Vdcapi__Message& m)
{
  EXPECT_EQ(m.type, VDCAPI__TYPE__VKVM_REQUEST_SET_PROPERTY);
  const Vdcapi__VkvmRequestSetProperty* set = m.vkvm_request_set_property;
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->kvuid, "AB");
  ASSERT_EQ(set->n_properties, 2u);
  const Vdcapi__PropertyElement* name = set->properties[0];
  EXPECT_STREQ(name->name, "name");
  ASSERT_NE(name->value, nullptr);
  EXPECT_STREQ(name->value->v_string, "abc");
  // Only the value kind given in the text is present; the others keep has_ false.
  EXPECT_FALSE(name->value->has_v_bool);
  const Vdcapi__PropertyElement* nested = set->properties[1];
  EXPECT_STREQ(nested->name, "outer");
  EXPECT_EQ(nested->value, nullptr);
  ASSERT_EQ(nested->n_elements, 2u);
  const Vdcapi__PropertyValue* both = nested->elements[0]->value;
  ASSERT_NE(both, nullptr);
  // v_int64 and v_uint64 arrive together in one value, so several value kinds can be set at once.
  EXPECT_TRUE(both->has_v_int64);
  EXPECT_EQ(both->v_int64, -42);
  EXPECT_TRUE(both->has_v_uint64);
  EXPECT_EQ(both->v_uint64, UINT64_MAX);
  const Vdcapi__PropertyElement* inner = nested->elements[1];
  // An element without a name has a null name pointer, not an empty string.
  EXPECT_EQ(inner->name, nullptr);
  ASSERT_EQ(inner->n_elements, 1u);
  const Vdcapi__PropertyValue* bytes = inner->elements[0]->value;
  ASSERT_NE(bytes, nullptr);
  ASSERT_TRUE(bytes->has_v_bytes);
  // Compared with an explicit length, because the bytes contain a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->v_bytes.data), bytes->v_bytes.len), std::string("\0\xFF", 2));
  EXPECT_TRUE(inner->elements[0]->value->has_v_double);
  // 1e-300 must come through at near full precision.
  EXPECT_DOUBLE_EQ(inner->elements[0]->value->v_double, 1e-300);
}

void checkCallSceneWithoutForce(const Vdcapi__Message& m)
{
  EXPECT_FALSE(m.has_message_id);
  const Vdcapi__VkvmNotificationCallScene* call = m.vkvm_send_call_scene;
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->n_kvuid, 2u);
  EXPECT_STREQ(call->kvuid[0], "D1");
  EXPECT_STREQ(call->kvuid[1], "D2");
  EXPECT_TRUE(call->has_scene);
  EXPECT_EQ(call->scene, 5);
  // Absent optional fields stay unset: has_force and has_group are false.
  EXPECT_FALSE(call->has_force);
  EXPECT_FALSE(call->has_group);
  EXPECT_TRUE(call->has_zone_id);
  // A negative zone_id arrives as -3.
  EXPECT_EQ(call->zone_id, -3);
}

void checkOutputChannelValueDefault(const Vdcapi__Message& m)
{
  const Vdcapi__VkvmNotificationSetOutputChannelValue* set = m.vkvm_send_output_channel_value;
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->has_apply_now);
  // An absent apply_now reads as the default true here too.
  EXPECT_TRUE(set->apply_now);
  EXPECT_EQ(set->n_kvuid, 1u);
  EXPECT_TRUE(set->has_value);
  EXPECT_DOUBLE_EQ(set->value, 0.1);
  EXPECT_STREQ(set->channelid, "hue");
  // channelId without the numeric channel leaves has_channel false.
  EXPECT_FALSE(set->has_channel);
}

void checkControlValue(const Vdcapi__Message& m)
{
  const Vdcapi__VkvmNotificationSetControlValue* control = m.vkvm_send_set_control_value;
  ASSERT_NE(control, nullptr);
  EXPECT_STREQ(control->name, "heatingLevel");
  EXPECT_TRUE(control->has_value);
  EXPECT_DOUBLE_EQ(control->value, -12.75);
  EXPECT_TRUE(control->has_group);
  EXPECT_EQ(control->group, 3);
  // A text with no kVUID gives an empty repeated field.
  EXPECT_EQ(control->n_kvuid, 0u);
}

void checkAnnounceDevice(const Vdcapi__Message& m)
{
  ASSERT_NE(m.vdc_send_announce_device, nullptr);
  EXPECT_STREQ(m.vdc_send_announce_device->kvuid, "D1");
  EXPECT_STREQ(m.vdc_send_announce_device->vdc_kvuid, "V1");
  // Only the sub-message named in the text is set; others, such as vdc_response_hello, stay null.
  EXPECT_EQ(m.vdc_response_hello, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Messages, PackedByPythonTest, ::testing::Values(
  PackedByPythonCase{ "HelloRequest",
    "type: VKVM_REQUEST_HELLO message_id: 4294967295 vkvm_request_hello { kVUID: 'C0FFEE' api_version: 2 }",
    checkHelloRequest },
  PackedByPythonCase{ "ErrorResponseWithAllFields",
    "type: GENERIC_RESPONSE message_id: 3 generic_response { code: ERR_NOT_AUTHORIZED description: 'no session' "
    "errorType: UNIMPLEMENTED userMessageToBeTranslated: 'try again' }",
    checkErrorResponse },
  PackedByPythonCase{ "SetPropertyNestedTree",
    "type: VKVM_REQUEST_SET_PROPERTY message_id: 9 vkvm_request_set_property { kVUID: 'AB' "
    "properties { name: 'name' value { v_string: 'abc' } } "
    "properties { name: 'outer' "
    "elements { name: 'both' value { v_int64: -42 v_uint64: 18446744073709551615 } } "
    "elements { elements { value { v_bytes: '\\000\\377' v_double: 1e-300 } } } } }",
    checkSetPropertyTree },
  PackedByPythonCase{ "CallSceneWithoutForce",
    "type: VKVM_NOTIFICATION_CALL_SCENE vkvm_send_call_scene { kVUID: 'D1' kVUID: 'D2' scene: 5 zone_id: -3 }",
    checkCallSceneWithoutForce },
  PackedByPythonCase{ "OutputChannelValueWithoutApplyNow",
    "type: VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE vkvm_send_output_channel_value { kVUID: 'D1' value: 0.1 channelId: 'hue' }",
    checkOutputChannelValueDefault },
  PackedByPythonCase{ "ControlValueToAllDevices",
    "type: VKVM_NOTIFICATION_SET_CONTROL_VALUE vkvm_send_set_control_value { name: 'heatingLevel' value: -12.75 group: 3 }",
    checkControlValue },
  PackedByPythonCase{ "AnnounceDevice",
    "type: VDC_SEND_ANNOUNCE_DEVICE message_id: 2 vdc_send_announce_device { kVUID: 'D1' vdc_kVUID: 'V1' }",
    checkAnnounceDevice }),
  [](const ::testing::TestParamInfo<PackedByPythonCase>& info) { return std::string(info.param.name); });

} // namespace
