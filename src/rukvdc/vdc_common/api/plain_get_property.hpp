#pragma once

#include <cstddef>
#include <cstdint>

#include "rukvdc/pbuf/vdcapi.pb-c.h"
#include "rukvdc/vdc_common/api/pbuf_arena.hpp"

namespace ruk {

/// The message of a frame that holds a plain "getProperty" call, read straight from its bytes into
/// the arena, as protobuf-c would unpack it: the call the vkVM makes most, and whose unpacking by
/// protobuf-c (with the walk over the packed strings that follows it) cost more than the rest of
/// reading the request.
///
/// Plain means: the envelope holds the type VKVM_REQUEST_GET_PROPERTY written as one byte, at most a
/// message id, and the call's sub-message; the sub-message at most a kVUID and any number of query
/// elements; each element a name and any number of elements below it, eight levels deep at most, but
/// no value; each field at most once (elements excepted), with its wire type, every varint in its
/// shortest form, and every string clean UTF-8 without NUL. For any other frame the result is null
/// and nothing is known of the frame: it goes through protobuf-c and the string walk as before.
const Vdcapi__Message* unpackPlainGetProperty(PbufArena& arena, const uint8_t* bytes, size_t length);

} // namespace ruk
