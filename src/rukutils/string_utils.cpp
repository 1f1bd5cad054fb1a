#include "rukutils/string_utils.hpp"

#include <cctype>
#include <cstring>
#include <vector>

namespace ruk {

void formatStringV(std::string& str, bool append, const char* format, va_list args)
{
  if (!append) str.clear();
  char buffer[128];
  va_list retry;
  va_copy(retry, args);
  int needed = vsnprintf(buffer, sizeof(buffer), format, args);
  if (needed < 0) {
    va_end(retry);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof(buffer)) {
    str.append(buffer, static_cast<size_t>(needed));
  }
  else {
    std::vector<char> big(static_cast<size_t>(needed) + 1);
    vsnprintf(big.data(), big.size(), format, retry);
    str.append(big.data(), static_cast<size_t>(needed));
  }
  va_end(retry);
}

std::string formatString(const char* format, ...)
{
  std::string result;
  va_list args;
  va_start(args, format);
  formatStringV(result, false, format, args);
  va_end(args);
  return result;
}

void appendFormat(std::string& str, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  formatStringV(str, true, format, args);
  va_end(args);
}

void appendPathFormat(std::string& path, const char* format, ...)
{
  if (!path.empty() && path.back() != '/') path += '/';
  va_list args;
  va_start(args, format);
  formatStringV(path, true, format, args);
  va_end(args);
}


// MARK: - Time stamps

std::string formatTimestamp(const char* format, const struct tm* when)
{
  std::string result;
  appendTimestamp(result, format, when);
  return result;
}

void appendTimestamp(std::string& str, const char* format, const struct tm* when)
{
  if (!format) return;
  struct tm local;
  if (!when) {
    time_t now = time(nullptr);
    if (!localtime_r(&now, &local)) return;
    when = &local;
  }
  char buffer[42];
  size_t length = strftime(buffer, sizeof(buffer), format, when);
  if (length > 0) {
    str.append(buffer, length);
    return;
  }
  // 0 also means "did not fit": one more try with room for long expansions like %c
  size_t size = 5 * strlen(format);
  if (size == 0) return;
  std::vector<char> big(size);
  length = strftime(big.data(), big.size(), format, when);
  str.append(big.data(), length);
}

// MARK: - Reading

bool readTextLine(FILE* file, std::string& line)
{
  line.clear();
  char buffer[1024];
  while (true) {
    if (!fgets(buffer, 1023, file)) {
      if (ferror(file)) return false;
      return !line.empty(); // a last line without terminator still counts
    }
    size_t length = strlen(buffer);
    bool ended = false;
    if (length > 0 && buffer[length - 1] == '\n') {
      length--;
      ended = true;
    }
    if (length > 0 && buffer[length - 1] == '\r') {
      length--;
      if (!ended) {
        // the chunk filled up right between CR and LF: the LF belongs to this line,
        // not to an empty one after it
        int next = fgetc(file);
        if (next != '\n' && next != EOF) ungetc(next, file);
      }
      ended = true;
    }
    line.append(buffer, length);
    if (ended) return true;
  }
}

bool readTextFile(FILE* file, std::string& data)
{
  data.clear();
  char buffer[1023];
  while (!feof(file)) {
    size_t got = fread(buffer, 1, sizeof(buffer), file);
    if (got == 0) {
      if (ferror(file)) return false;
      break;
    }
    data.append(buffer, got);
  }
  return true;
}

// MARK: - Small conversions

const char* safeCStr(const char* text)
{
  return text ? text : "";
}

std::string toLower(const char* text)
{
  std::string result(safeCStr(text));
  for (char& c : result) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string toLower(const std::string& text)
{
  return toLower(text.c_str());
}

namespace {

bool isBlank(char c)
{
  return isspace(static_cast<unsigned char>(c)) != 0;
}

bool isLineBreak(char c)
{
  return c == '\n' || c == '\r';
}

/// Behind one "\r\n", "\n" or "\r" at `p`; `p` itself when no break is there.
const char* skipLineBreak(const char* p)
{
  if (*p == '\r') {
    p++;
    if (*p == '\n') p++;
  }
  else if (*p == '\n') {
    p++;
  }
  return p;
}

} // namespace

std::string trimBlanks(const std::string& text, bool leading, bool trailing)
{
  size_t start = 0;
  size_t end = text.size();
  if (leading) {
    while (start < end && isBlank(text[start])) start++;
  }
  if (trailing) {
    while (end > start && isBlank(text[end - 1])) end--;
  }
  if (start == end) return std::string();
  return text.substr(start, end - start);
}

std::string quoteForC(const char* text)
{
  std::string result = "\"";
  for (const char* p = safeCStr(text); *p; p++) {
    if (*p == '"' || *p == '\\') result += '\\';
    result += *p;
  }
  result += '"';
  return result;
}

std::string quoteForC(const std::string& text)
{
  return quoteForC(text.c_str());
}

void replacePlaceholder(std::string& text, const char* placeholder, const std::string& replacement)
{
  const size_t placeholderLength = strlen(placeholder);
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholderLength, replacement);
    pos += replacement.size();
  }
}

// MARK: - Tokenizing

bool nextLine(const char*& cursor, std::string& line)
{
  if (!cursor || !*cursor) return false;
  const char* p = cursor;
  while (*p && !isLineBreak(*p)) p++;
  line.assign(cursor, static_cast<size_t>(p - cursor));
  cursor = skipLineBreak(p);
  return true;
}

bool nextToken(const char*& cursor, std::string& part, char separator, bool stopAtEOL)
{
  if (!cursor || !*cursor) return false;
  const char* p = cursor;
  while (*p && *p != separator && !(stopAtEOL && isLineBreak(*p))) p++;
  part.assign(cursor, static_cast<size_t>(p - cursor));
  if (*p == separator) p++;
  cursor = p;
  return true;
}

bool nextCsvValue(const char*& cursor, std::string& field, char separator, bool continueQuoted)
{
  if (!cursor || !*cursor) return false;
  const char* p = cursor;
  bool quoted = continueQuoted;
  if (!continueQuoted) {
    field.clear();
    if (*p == '"') {
      p++;
      quoted = true;
    }
  }
  if (quoted) {
    while (true) {
      if (!*p) {
        // the quoted value goes on in the next line
        cursor = nullptr;
        return true;
      }
      char c = *p++;
      if (c != '"') {
        field += c;
      }
      else if (*p == '"') {
        field += '"';
        p++;
      }
      else {
        break; // closing quote
      }
    }
  }
  // up to the end of the value; text behind a closing quote is dropped
  while (*p) {
    char c = *p;
    if (isLineBreak(c)) {
      p = skipLineBreak(p);
      break;
    }
    p++;
    bool ends = separator ? c == separator : (c == '\t' || c == ',' || c == ';');
    if (ends) break;
    if (!quoted) field += c;
  }
  cursor = p;
  return true;
}

bool keyAndValue(const std::string& input, std::string& key, std::string& value, char separator)
{
  size_t at = input.find(separator);
  if (at == std::string::npos) return false;
  key = trimBlanks(input.substr(0, at), true, true);
  value = trimBlanks(input.substr(at + 1), true, false);
  return !key.empty();
}

size_t getNextTag(const std::string& text, const std::string& tag, std::string& content, size_t startPos)
{
  size_t open = text.find("<" + tag, startPos);
  if (open == std::string::npos) return 0;
  size_t openEnd = text.find('>', open + 1 + tag.size());
  if (openEnd == std::string::npos) return 0;
  if (text[openEnd - 1] == '/') {
    // empty element: continue behind it, like behind a closing tag
    content.clear();
    return openEnd + 1;
  }
  std::string closingTag = "</" + tag + ">";
  size_t close = text.find(closingTag, openEnd + 1);
  if (close == std::string::npos) return 0;
  content = trimBlanks(text.substr(openEnd + 1, close - openEnd - 1), true, true);
  return close + closingTag.size();
}

// MARK: - URLs and addresses

void parseUrl(const char* url, std::string* protocol, std::string* hostPart, std::string* documentPath,
  std::string* user, std::string* password)
{
  if (!url) return;
  std::string text(url);
  std::string rest;
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (protocol) protocol->clear();
    if (user) user->clear();
    if (password) password->clear();
    rest = text;
  }
  else {
    if (protocol) *protocol = text.substr(0, colon);
    size_t start = text.find_first_not_of('/', colon + 1);
    if (start == std::string::npos) start = text.size();
    // only the authority can hold a user: an "@" in the path or query is just data
    size_t authorityEnd = text.find_first_of("/?#", start);
    size_t at = text.find('@', start);
    if (at != std::string::npos && at < authorityEnd) {
      std::string userInfo = text.substr(start, at - start);
      size_t split = userInfo.find(':');
      if (user) *user = userInfo.substr(0, split);
      if (password) {
        if (split == std::string::npos) password->clear();
        else *password = userInfo.substr(split + 1);
      }
      start = at + 1;
    }
    else {
      if (user) user->clear();
      if (password) password->clear();
    }
    rest = text.substr(start);
  }
  // a query may hold "/": the path starts at whichever of "/" and "?" comes first
  size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string::npos) {
    if (hostPart) *hostPart = rest;
    if (documentPath) documentPath->clear();
    return;
  }
  if (hostPart) *hostPart = rest.substr(0, pathStart);
  if (documentPath) {
    *documentPath = rest.substr(pathStart);
    if ((*documentPath)[0] == '?') documentPath->insert(0, "/");
  }
}

namespace {

/// Reads a decimal number of at most `maxValue` at `p` and moves `p` behind it.
bool readDecimal(const char*& p, unsigned long maxValue, unsigned long& value)
{
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  value = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > maxValue) return false;
    p++;
  }
  return true;
}

} // namespace

void parseHostPort(const char* hostWithPort, std::string* host, uint16_t* port)
{
  if (!hostWithPort) return;
  const char* colon = strchr(hostWithPort, ':');
  if (!colon) {
    if (host) *host = hostWithPort;
    return;
  }
  if (host) host->assign(hostWithPort, static_cast<size_t>(colon - hostWithPort));
  const char* p = colon + 1;
  unsigned long number;
  if (port && readDecimal(p, 65535, number)) *port = static_cast<uint16_t>(number);
}

int gtinCheckDigit(uint64_t gtin)
{
  int given = static_cast<int>(gtin % 10);
  uint64_t digits = gtin / 10;
  int sum = 0;
  int weight = 3;
  while (digits > 0) {
    sum += weight * static_cast<int>(digits % 10);
    digits /= 10;
    weight = 4 - weight;
  }
  int check = (10 - sum % 10) % 10;
  return check - given;
}

namespace {

/// The values of the hexadecimal digits, -1 for every other character.
struct HexDigitValues
{
  int8_t of[256];
  constexpr HexDigitValues() : of()
  {
    for (int c = 0; c < 256; c++) of[c] = -1;
    for (int d = 0; d < 10; d++) of['0' + d] = static_cast<int8_t>(d);
    for (int d = 0; d < 6; d++) {
      of['a' + d] = static_cast<int8_t>(10 + d);
      of['A' + d] = static_cast<int8_t>(10 + d);
    }
  }
};
constexpr HexDigitValues hexDigits;

} // namespace

size_t hexToBytes(const char* hex, bool spacesAllowed, char* bytes, size_t capacity)
{
  if (!hex) return 0;
  size_t count = 0;
  const char* p = hex;
  // digit pairs, as identifiers are written, a byte at a time
  while (count < capacity) {
    const int high = hexDigits.of[static_cast<unsigned char>(p[0])];
    if (high < 0) break;
    const int low = hexDigits.of[static_cast<unsigned char>(p[1])];
    if (low < 0) break;
    bytes[count++] = static_cast<char>((high << 4) | low);
    p += 2;
  }
  int pending = -1; // first digit of a byte, -1 when none
  for (; count < capacity; p++) {
    const int digit = hexDigits.of[static_cast<unsigned char>(*p)];
    if (digit >= 0) {
      if (pending < 0) {
        pending = digit;
      }
      else {
        bytes[count++] = static_cast<char>((pending << 4) | digit);
        pending = -1;
      }
      continue;
    }
    bool separator = *p == '-' || *p == ':' || (spacesAllowed && *p == ' ');
    if (!separator && *p) break;
    // with blanks allowed, single digits between separators are bytes of their own
    if (spacesAllowed && pending >= 0) {
      bytes[count++] = static_cast<char>(pending);
      pending = -1;
    }
    if (!*p) break;
  }
  return count;
}

std::string hexToBytes(const char* hex, bool spacesAllowed, size_t maxBytes)
{
  std::string bytes;
  if (!hex) return bytes;
  // A byte takes two digits, or one digit and the separator or end behind it: half the text, rounded
  // up, is room for all of them, made once (identifiers are decoded on every request).
  size_t room = (std::strlen(hex) + 1) / 2;
  if (maxBytes > 0 && maxBytes < room) room = maxBytes;
  bytes.resize(room);
  bytes.resize(hexToBytes(hex, spacesAllowed, &bytes[0], room));
  return bytes;
}

std::string bytesToHex(const std::string& bytes, char separator)
{
  std::string hex;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0 && separator) hex += separator;
    appendFormat(hex, "%02X", static_cast<unsigned char>(bytes[i]));
  }
  return hex;
}

std::string formatMac(uint64_t mac, char separator)
{
  std::string bytes;
  for (int shift = 40; shift >= 0; shift -= 8) bytes += static_cast<char>((mac >> shift) & 0xFF);
  return bytesToHex(bytes, separator);
}

uint64_t parseMac(const char* text, bool spacesAllowed)
{
  std::string bytes = hexToBytes(text, spacesAllowed, 6);
  if (bytes.size() != 6) return 0;
  uint64_t mac = 0;
  for (char b : bytes) mac = (mac << 8) | static_cast<unsigned char>(b);
  return mac;
}

std::string formatIpv4(uint32_t address)
{
  return formatString("%d.%d.%d.%d",
    static_cast<int>((address >> 24) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
    static_cast<int>((address >> 8) & 0xFF), static_cast<int>(address & 0xFF));
}

uint32_t parseIpv4(const char* text)
{
  if (!text) return 0;
  const char* p = text;
  uint32_t address = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0 && *p++ != '.') return 0;
    unsigned long part;
    if (!readDecimal(p, 255, part)) return 0;
    address = (address << 8) | static_cast<uint32_t>(part);
  }
  return address;
}

} // namespace ruk
