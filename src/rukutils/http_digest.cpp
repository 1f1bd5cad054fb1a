/*
 * Builds HTTP Digest client state and headers using MD5 and qop "auth". mg_new_digest_auth_info
 * copies a challenge's parameter text into the same calloc block as the state and cuts it into
 * tokens in place, so the state's pointers stay valid until that block is freed.
 * mg_make_digest_authorization hashes the credentials with a fresh random client nonce and the
 * state's next count into an Authorization line, and it advances the count only when the header
 * fits. mg_get_next_nonce finds "nextnonce" in a bounded copy of an Authentication-Info value.
 */
#include "rukutils/http_digest.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// The Authentication-Info value is parsed from a copy of at most 8191 characters, so a parameter
// beyond that is not seen.
constexpr size_t authInfoCopySize = 8192;
// 16 random bytes, printed as 32 lower-case hex characters in the cnonce.
constexpr size_t cnonceBytes = 16;

/// Calls handler(name, value) for each parameter of a challenge or "Authentication-Info" text,
/// terminating the tokens in place.
template <typename Handler> void parseAuthParams(char* p, Handler handler)
{
  // Each round skips separators, reads a name up to '=', then a quoted or bare value, so "realm=r,
  // stale" yields realm and then stops.
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    char* name = p;
    while (*p && *p != '=') p++;
    // An empty name, or a name that never reaches '=', ends parsing, and every parameter after it
    // is lost.
    if (p == name || !*p) return;
    *p++ = 0;
    char* value;
    if (*p == '"') {
      value = ++p;
      while (*p && *p != '"') {
        // The backslash only keeps an escaped quote from ending the value, so say \"hi\" is
        // delivered with both backslashes.
        if (*p == '\\' && p[1]) p++;   // an escaped character, kept as it stands
        p++;
      }
      // An unterminated quote runs to the end of the text, and its value is still handed on.
      if (*p) *p++ = 0;
      if (*p == ',') p++;
    }
    else {
      // A bare value ends at a comma or a space, so it cannot contain blanks.
      value = p;
      while (*p && *p != ',' && *p != ' ') p++;
      if (*p) *p++ = 0;
    }
    // The handler gets pointers into the buffer, and a repeated name reaches it again, so the
    // handlers here keep the last value.
    handler(name, value);
  }
}

// Case-insensitive substring search, so "auth" is found inside "auth,auth-int" or "AUTH".
bool containsNoCase(const char* text, const char* part)
{
  size_t n = std::strlen(part);
  for (; *text; text++) {
    if (strncasecmp(text, part, n) == 0) return true;
  }
  return false;
}

/// Lower-case hexadecimal MD5 of text; false when the digest is not available.
bool md5Hex(const std::string& text, std::string& hex)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // For MD5 digestLength comes back as 16, giving 32 hex characters.
  if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) return false;
  hex.clear();
  for (unsigned int i = 0; i < digestLength; i++) appendFormat(hex, "%02x", digest[i]);
  return true;
}

/// A client nonce no one can predict.
bool makeClientNonce(std::string& cnonce)
{
  unsigned char bytes[cnonceBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  cnonce.clear();
  for (unsigned char b : bytes) appendFormat(cnonce, "%02x", b);
  return true;
}

/// Values that go into the request must not end its line or header.
bool isSingleLine(const char* text)
{
  // Null counts as not single-line, so a missing value is refused as well.
  return text && !std::strpbrk(text, "\r\n");
}

} // namespace

mg_digest_auth_info* mg_new_digest_auth_info(const char* params)
{
  if (!params) return nullptr;
  // The +1 carries the terminating NUL along.
  const size_t textSize = std::strlen(params) + 1;
  // calloc zeroes every field, so nc starts at 0, parameters not seen stay null and nextnonce is
  // empty; the text follows the struct, so one free() releases both.
  auto* state = static_cast<mg_digest_auth_info*>(std::calloc(1, sizeof(mg_digest_auth_info) + textSize));
  if (!state) return nullptr;
  state->textlen = static_cast<int>(textSize);
  state->text = reinterpret_cast<char*>(state + 1);
  std::memcpy(state->text, params, textSize);
  // Only exact lower-case names are taken.
  parseAuthParams(state->text, [state](char* name, char* value) {
    if (std::strcmp(name, "realm") == 0) state->realm = value;
    else if (std::strcmp(name, "domain") == 0) state->domain = value;
    else if (std::strcmp(name, "nonce") == 0) state->nonce = value;
    else if (std::strcmp(name, "opaque") == 0) state->opaque = value;
    else if (std::strcmp(name, "algorithm") == 0) state->algorithm = value;
    else if (std::strcmp(name, "stale") == 0) state->stale = value;
    else if (std::strcmp(name, "qop") == 0) state->qop = value;
  });
  return state;
}

int mg_make_digest_authorization(mg_digest_auth_info* state, const char* uri, const char* method, const char* user,
                                 const char* password, char* buffer, size_t bufferSize)
{
  // A zero-size buffer could not even hold the NUL.
  if (!state || !uri || !method || !user || !password || !buffer || bufferSize == 0) return 0;
  // The header always answers with qop="auth", so the challenge must offer it.
  if (!state->realm || !state->nonce || !state->qop || !containsNoCase(state->qop, "auth")) return 0;
  // A line break in uri, method or user would end the header, and a quote in user would close its
  // quoted value; the password only enters the hash.
  if (!isSingleLine(uri) || !isSingleLine(method) || !isSingleLine(user) || std::strchr(user, '"')) return 0;
  std::string cnonce;
  if (!makeClientNonce(cnonce)) return 0;
  // The count this header will carry, in 8 upper-case hex digits: the first header sends 00000001,
  // and the tenth sends 0000000A.
  std::string nc = formatString("%08X", state->nc + 1);
  std::string ha1, ha2, response;
  // HA1 = MD5(user:realm:password), HA2 = MD5(method:uri), and the response is
  // MD5(HA1:nonce:nc:cnonce:auth:HA2).
  if (!md5Hex(formatString("%s:%s:%s", user, state->realm, password), ha1)) return 0;
  if (!md5Hex(formatString("%s:%s", method, uri), ha2)) return 0;
  if (!md5Hex(formatString("%s:%s:%s:%s:auth:%s", ha1.c_str(), state->nonce, nc.c_str(), cnonce.c_str(), ha2.c_str()),
              response)) {
    return 0;
  }
  std::string header = formatString(
    "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\", "
    "algorithm=\"MD5\", cnonce=\"%s\", nc=%s, qop=\"auth\"",
    user, state->realm, state->nonce, uri, response.c_str(), cnonce.c_str(), nc.c_str());
  if (state->opaque) appendFormat(header, ", opaque=\"%s\"", state->opaque);
  header += "\r\n";
  // Room is needed for the NUL as well; on refusal the buffer is left unwritten.
  if (header.size() >= bufferSize) return 0;
  std::memcpy(buffer, header.c_str(), header.size() + 1);
  // The count advances only after a header was written, so any refusal leaves nc as it was.
  state->nc++;
  return 1;
}

int mg_get_next_nonce(const char* authInfo, char* buffer)
{
  if (!authInfo || !buffer) return 0;
  // Parsing writes NULs, so it works on a copy of the caller's constant text.
  std::string copy(authInfo, std::min(std::strlen(authInfo), authInfoCopySize - 1));
  const char* nextNonce = nullptr;
  parseAuthParams(&copy[0], [&nextNonce](char* name, char* value) {
    if (std::strcmp(name, "nextnonce") == 0) nextNonce = value;
  });
  // An empty nextnonce counts as none, and the buffer stays untouched.
  if (!nextNonce || !*nextNonce) return 0;
  // At most 255 characters plus the NUL: a 300-character nonce keeps its first 255.
  size_t n = std::min<size_t>(std::strlen(nextNonce), 255);
  std::memcpy(buffer, nextNonce, n);
  buffer[n] = 0;
  return 1;
}

} // namespace ruk
