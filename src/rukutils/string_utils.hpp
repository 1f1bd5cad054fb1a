#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace ruk {

// Formatting
void formatStringV(std::string& str, bool append, const char* format, va_list args)
  __attribute__((format(printf, 3, 0)));
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
void appendFormat(std::string& str, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Appends "/" first when the path is not empty and does not end with one.
void appendPathFormat(std::string& path, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// `strftime` of the given time, or of the current local time when `when` is null.
std::string formatTimestamp(const char* format, const struct tm* when);
void appendTimestamp(std::string& str, const char* format, const struct tm* when);

// Reading
/// One line without its "\n" / "\r\n" terminator; a last line without terminator counts.
/// False at end of file with nothing read, and on read errors.
bool readTextLine(FILE* file, std::string& line);
/// The whole rest of the stream; false on a read error.
bool readTextFile(FILE* file, std::string& data);

// Small conversions
const char* safeCStr(const char* text);   // "" for null
std::string toLower(const char* text);
std::string toLower(const std::string& text);
std::string trimBlanks(const std::string& text, bool leading, bool trailing);
/// Double quotes around the text; only '"' and '\' get a backslash in front.
std::string quoteForC(const char* text);
std::string quoteForC(const std::string& text);
/// Replaces every occurrence of the placeholder, going on behind each inserted text, so that an
/// inserted text is never searched again by the same replacement.
void replacePlaceholder(std::string& text, const char* placeholder, const std::string& replacement);

// Tokenizing: each call advances the cursor behind what it consumed.
/// Text up to "\n", "\r" or the end; consumes one line break ("\r\n", "\n" or "\r").
bool nextLine(const char*& cursor, std::string& line);
/// Text up to `separator` (consumed), the end, or with `stopAtEOL` a line break (not consumed).
/// `separator` must not be NUL.
bool nextToken(const char*& cursor, std::string& part, char separator, bool stopAtEOL);
/// One CSV field. `separator` NUL accepts tab, comma and semicolon. When a quoted value
/// runs past the end of the text the cursor becomes null and the result is true: call again
/// on the next line with `continueQuoted` to append the rest to `field`.
bool nextCsvValue(const char*& cursor, std::string& field, char separator, bool continueQuoted);
/// Splits at the first separator (outputs unchanged without one); key trimmed at both ends,
/// value at its start only. Returns whether the key is not empty.
bool keyAndValue(const std::string& input, std::string& key, std::string& value, char separator);
/// Content of the next <tag>...</tag> from `startPos`, trimmed. Returns the position behind
/// the element (also for an empty element <tag/>, whose content is cleared), 0 when none.
/// The tag name matches as a prefix of the opening tag's name.
size_t getNextTag(const std::string& text, const std::string& tag, std::string& content, size_t startPos);

// URLs and addresses
/// Splits protocol://user:password@host:port/path?query; any output may be null.
/// User and password are only taken from the authority (before the first "/", "?" or "#").
void parseUrl(const char* url, std::string* protocol, std::string* hostPart, std::string* documentPath,
  std::string* user, std::string* password);
/// host[:port]; the port is only set when a valid port number follows the ":".
void parseHostPort(const char* hostWithPort, std::string* host, uint16_t* port);
/// Computed GS1 check digit minus the given last digit: 0 for a valid GTIN.
int gtinCheckDigit(uint64_t gtin);
/// Hex digits to bytes; "-" and ":" (and with `spacesAllowed` blanks) separate. Stops at any
/// other character and after `maxBytes` bytes when that is not 0.
std::string hexToBytes(const char* hex, bool spacesAllowed, size_t maxBytes = 0);
/// The same into a buffer of `capacity` bytes, at most that many; returns the number of bytes written.
size_t hexToBytes(const char* hex, bool spacesAllowed, char* bytes, size_t capacity);
std::string bytesToHex(const std::string& bytes, char separator = 0);
std::string formatMac(uint64_t mac, char separator);
/// 48-bit MAC from six hex bytes, 0 when the text does not hold exactly six.
uint64_t parseMac(const char* text, bool spacesAllowed);
std::string formatIpv4(uint32_t address);   // host order
/// Dotted quad to a host-order address; 0 when the text is no valid dotted quad.
uint32_t parseIpv4(const char* text);

} // namespace ruk
