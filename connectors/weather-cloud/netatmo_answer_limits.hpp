#pragma once

#include <cstddef>

namespace ruk {

/// What one answer of the weather service may cost. A station's record (a station and five modules) is
/// some 3 KiB and takes some 40 KiB parsed (JsonObject::weigh); the bounds take the station list of
/// some 100 such stations, 300 KiB, while a broken or hostile service cannot make one answer take more
/// than about 6 MiB (its body and its parsed tree, whatever its shape) nor one parse more than a few
/// milliseconds of the main loop.
namespace NetatmoAnswerLimits {

constexpr size_t maxBodyBytes = 2 * 1024 * 1024;
/// The heap that parsing one answer may take (JsonObject::weigh), in bytes.
constexpr size_t maxAnswerWeight = 4 * 1024 * 1024;
/// The most of a text from an answer that is kept beyond it (a device's name, type and firmware, the
/// account's e-mail address, which is also stored and shown); a longer text is cut at a character
/// boundary. Real ones are a few dozen bytes; a scan makes up to 256 devices and each keeps its texts
/// twice, so the answer's bounds alone would let them keep several times the answer.
constexpr size_t maxTextBytes = 256;

} // namespace NetatmoAnswerLimits

} // namespace ruk
