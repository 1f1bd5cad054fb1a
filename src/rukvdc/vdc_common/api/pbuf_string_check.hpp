#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <protobuf-c/protobuf-c.h>

namespace ruk {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
/// without a NUL byte: text that a strict protobuf peer accepts and that survives as a C string.
bool isCleanUtf8(const char* bytes, size_t length);

/// The text with every byte that is not part of a well-formed UTF-8 sequence, and every NUL, replaced
/// by "?"; clean text comes back unchanged.
std::string cleanUtf8(const std::string& text);

/// Whether every string field of the packed message, at any depth of its sub-messages, is clean
/// UTF-8. The unpacked form cannot tell: protobuf-c cuts a string at its first NUL and does not
/// check UTF-8, so the packed bytes are walked. Bytes the walk cannot follow (they would not have
/// unpacked) end the walk without a finding.
bool pbufStringsAreClean(const ProtobufCMessageDescriptor& descriptor, const uint8_t* packed, size_t length);

} // namespace ruk
