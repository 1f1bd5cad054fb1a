// Cost of one typical getProperty exchange on the protobuf vDC API: unpacking the request, mapping
// it to a value tree, mapping the answer tree into a message, and packing the answer; and the ways
// the connection takes now: reading a plain getProperty call straight from its bytes (other requests:
// unpacking into an arena), and writing the answer straight into its frame.

#include <string>

#include <benchmark/benchmark.h>

#include "rukvdc/pbuf/vdcapi.pb-c.h"

#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_arena.hpp"
#include "rukvdc/vdc_common/api/pbuf_reverse_writer.hpp"
#include "rukvdc/vdc_common/api/pbuf_string_check.hpp"
#include "rukvdc/vdc_common/api/plain_get_property.hpp"

using namespace ruk;

namespace {

/// A query as the vkVM sends it for a light device.
ApiValuePtr typicalQuery()
{
  // Every requested name maps to a null. channelStates and outputSettings are nested objects that
  // ask for names inside them, so the query tree has two levels, like a real device query.
  ApiValuePtr query(new PbufApiValue);
  query->setType(apiValueObject);
  for (const char* name : { "name", "model", "modelGuid", "vendorName", "zoneID", "primaryGroup", "active" }) {
    query->add(name, query->newNull());
  }
  ApiValuePtr channels = query->newObject();
  channels->add("brightness", query->newNull());
  query->add("channelStates", channels);
  ApiValuePtr output = query->newObject();
  output->add("mode", query->newNull());
  output->add("pushChanges", query->newNull());
  query->add("outputSettings", output);
  return query;
}

/// The device's answer to that query.
ApiValuePtr typicalAnswer()
{
  // The answer mixes strings, unsigned integers, doubles and booleans, and nests brightness (value
  // and age) under channelStates. Mapping it therefore exercises each value kind and two levels of
  // nesting.
  ApiValuePtr answer(new PbufApiValue);
  answer->setType(apiValueObject);
  answer->add("name", answer->newString("Kitchen ceiling"));
  answer->add("model", answer->newString("Dimmer 2-wire"));
  answer->add("modelGuid", answer->newString("gs1:(01)7640156790013"));
  answer->add("vendorName", answer->newString("Example Lighting"));
  answer->add("zoneID", answer->newUint64(12));
  answer->add("primaryGroup", answer->newUint64(1));
  answer->add("active", answer->newBool(true));
  ApiValuePtr brightness = answer->newObject();
  brightness->add("value", answer->newDouble(73.5));
  brightness->add("age", answer->newDouble(1.25));
  ApiValuePtr channels = answer->newObject();
  channels->add("brightness", brightness);
  answer->add("channelStates", channels);
  ApiValuePtr output = answer->newObject();
  output->add("mode", answer->newUint64(2));
  output->add("pushChanges", answer->newBool(false));
  answer->add("outputSettings", output);
  return answer;
}

std::string packedRequest()
{
  // The envelope lives on the stack and only the request submessage is heap allocated. That
  // request is the one part released afterwards, by protobuf_c_message_free_unpacked with the
  // default allocator, which is why it comes from malloc.
  Vdcapi__Message envelope = VDCAPI__MESSAGE__INIT;
  envelope.type = VDCAPI__TYPE__VKVM_REQUEST_GET_PROPERTY;
  // In protobuf-c, an optional scalar is packed only when its has_ flag is set, so message_id 42
  // would be left out of the bytes without this line.
  envelope.has_message_id = 1;
  envelope.message_id = 42;
  Vdcapi__VkvmRequestGetProperty* request =
    static_cast<Vdcapi__VkvmRequestGetProperty*>(malloc(sizeof(Vdcapi__VkvmRequestGetProperty)));
  vdcapi__vkvm__request_get_property__init(request);
  envelope.vkvm_request_get_property = request;
  // params holds the kVUID and the query as members of one object, and its members are put into
  // the request's fields through request->base.
  ApiValuePtr params(new PbufApiValue);
  params->setType(apiValueObject);
  params->add("kVUID", params->newString("5A112233445566778899AABBCCDDEEFF01"));
  params->add("query", typicalQuery());
  PbufApiValue::pbufValueOf(params)->putObjectIntoMessageFields(request->base);
  // The string is sized from get_packed_size before packing, so pack fills exactly those bytes in
  // place with no resize.
  std::string bytes(vdcapi__message__get_packed_size(&envelope), '\0');
  vdcapi__message__pack(&envelope, reinterpret_cast<uint8_t*>(&bytes[0]));
  // Only the request is released. The envelope is a stack value and has nothing of its own on the
  // heap.
  protobuf_c_message_free_unpacked(&request->base, nullptr);
  return bytes;
}

// Unpacking with a null allocator uses the default heap, and the message is freed inside the loop,
// so each iteration times both the unpack and the release of the whole message.
void DecodeRequest(benchmark::State& state)
{
  const std::string bytes = packedRequest();
  for (auto _ : state) {
    Vdcapi__Message* message =
      vdcapi__message__unpack(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    benchmark::DoNotOptimize(message);
    vdcapi__message__free_unpacked(message, nullptr);
  }
  // Reporting iterations times request size lets the results show throughput in request bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeRequest);

void DecodeRequestIntoArena(benchmark::State& state)
{
  const std::string bytes = packedRequest();
  for (auto _ : state) {
    // A fresh arena is made each iteration. The message is unpacked through its allocator and,
    // unlike DecodeRequest, is not passed to free_unpacked, so the timed work is the arena's setup
    // and end plus the unpack.
    PbufArena arena;
    Vdcapi__Message* message =
      vdcapi__message__unpack(arena.allocator(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeRequestIntoArena);

/// What the connection did before reading plain calls directly: unpacking and the strings' walk.
void DecodeRequestIntoArenaAndCheckStrings(benchmark::State& state)
{
  const std::string bytes = packedRequest();
  const uint8_t* packed = reinterpret_cast<const uint8_t*>(bytes.data());
  for (auto _ : state) {
    PbufArena arena;
    Vdcapi__Message* message = vdcapi__message__unpack(arena.allocator(), bytes.size(), packed);
    benchmark::DoNotOptimize(message);
    // The string check walks the packed bytes a second time, against the message descriptor, after
    // the unpack. Its result goes to DoNotOptimize so the call cannot be dropped.
    benchmark::DoNotOptimize(pbufStringsAreClean(vdcapi__message__descriptor, packed, bytes.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeRequestIntoArenaAndCheckStrings);

/// The same request read straight from its bytes, strings checked on the way.
void ReadPlainRequest(benchmark::State& state)
{
  const std::string bytes = packedRequest();
  const uint8_t* packed = reinterpret_cast<const uint8_t*>(bytes.data());
  for (auto _ : state) {
    PbufArena arena;
    // A null result means the bytes were not taken as a plain getProperty call. The benchmark then
    // reports an error instead of timing a path that did nothing.
    const Vdcapi__Message* message = unpackPlainGetProperty(arena, packed, bytes.size());
    if (!message) state.SkipWithError("the typical request is not read as a plain call");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(ReadPlainRequest);

void MapRequestToTree(benchmark::State& state)
{
  const std::string bytes = packedRequest();
  // The request is unpacked once, outside the loop, so the loop times only the mapping of its
  // fields into a tree. It is freed after the loop.
  Vdcapi__Message* message =
    vdcapi__message__unpack(nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  for (auto _ : state) {
    // A new value each iteration means every mapping starts from an empty tree rather than adding
    // to the last one.
    PbufApiValuePtr params(new PbufApiValue);
    params->getObjectFromMessageFields(message->vkvm_request_get_property->base);
    benchmark::DoNotOptimize(params);
  }
  vdcapi__message__free_unpacked(message, nullptr);
}
BENCHMARK(MapRequestToTree);

void MapAnswerToMessage(benchmark::State& state)
{
  PbufApiValuePtr answer = PbufApiValue::pbufValueOf(typicalAnswer());
  // The properties field descriptor is looked up by name once. putValueIntoField uses it to know
  // which field of the response to fill.
  const ProtobufCFieldDescriptor* properties =
    protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__response_get_property__descriptor, "properties");
  for (auto _ : state) {
    // The response is created and freed inside the loop, so the time includes allocating it and
    // releasing whatever the mapping attached to it.
    auto* response = static_cast<Vdcapi__VdcResponseGetProperty*>(malloc(sizeof(Vdcapi__VdcResponseGetProperty)));
    vdcapi__vdc__response_get_property__init(response);
    answer->putValueIntoField(*properties, response->base);
    benchmark::DoNotOptimize(response);
    protobuf_c_message_free_unpacked(&response->base, nullptr);
  }
}
BENCHMARK(MapAnswerToMessage);

void EncodeAnswer(benchmark::State& state)
{
  PbufApiValuePtr answer = PbufApiValue::pbufValueOf(typicalAnswer());
  const ProtobufCFieldDescriptor* properties =
    protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__response_get_property__descriptor, "properties");
  // The response message is built once outside the loop, so the loop times only computing the size
  // and packing.
  auto* response = static_cast<Vdcapi__VdcResponseGetProperty*>(malloc(sizeof(Vdcapi__VdcResponseGetProperty)));
  vdcapi__vdc__response_get_property__init(response);
  answer->putValueIntoField(*properties, response->base);
  Vdcapi__Message envelope = VDCAPI__MESSAGE__INIT;
  envelope.type = VDCAPI__TYPE__VDC_RESPONSE_GET_PROPERTY;
  envelope.has_message_id = 1;
  envelope.message_id = 42;
  envelope.vdc_response_get_property = response;
  std::string frame;
  for (auto _ : state) {
    const size_t size = vdcapi__message__get_packed_size(&envelope);
    // The frame is a two-byte big-endian length followed by the packed message. For example, a
    // 300-byte message gets the bytes 0x01 and 0x2C, then the message at offset 2.
    frame.assign(size + 2, '\0');
    frame[0] = static_cast<char>(size >> 8);
    frame[1] = static_cast<char>(size & 0xFF);
    vdcapi__message__pack(&envelope, reinterpret_cast<uint8_t*>(&frame[2]));
    benchmark::DoNotOptimize(frame.data());
  }
  // The envelope never changes, so every frame has the same size. The last frame.size(), including
  // its two length bytes, stands for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  protobuf_c_message_free_unpacked(&response->base, nullptr);
}
BENCHMARK(EncodeAnswer);

/// Mapping and packing in one: the property elements written back to front, as the connection sends them.
void WriteAnswerToWire(benchmark::State& state)
{
  PbufApiValuePtr answer = PbufApiValue::pbufValueOf(typicalAnswer());
  size_t size = 0;
  for (auto _ : state) {
    PbufReverseWriter writer;
    answer->writePropertyElements(writer, 1);
    benchmark::DoNotOptimize(writer.data());
    // The writer ends with each iteration, so its size is copied out here for the bytes-processed
    // figure after the loop.
    size = writer.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(WriteAnswerToWire);

} // namespace
