#pragma once

#include <cstddef>

namespace ruk {

// HTTP Digest authentication (MD5, quality of protection "auth") for client requests: the state
// built from a server's challenge, the Authorization header made from it, and the next nonce a
// server may announce. The request flow around them (one retry after a challenge, the state kept
// from request to request) belongs to the HTTP client.

/// The Digest state that a caller keeps between requests: one heap block from malloc, released
/// with free(). The pointers point into the block's text buffer (or to nextnonce).
struct mg_digest_auth_info
{
  char* realm;
  char* domain;            // parsed, not used
  char* nonce;             // into text, or to nextnonce once the server announced one
  char* opaque;            // null when the challenge had none
  char* algorithm;         // parsed, not examined: MD5 is always used
  char* stale;             // parsed, not used
  char* qop;
  unsigned int nc;         // Authorization headers made from this state
  char nextnonce[256];
  int textlen;             // size of text: the challenge's length minus 6
  char* text;              // the challenge's parameters, cut into tokens in place; inside this block
};

/// A fresh state (nonce count 0) from a challenge's parameter text, the part of the
/// "WWW-Authenticate" value after "Digest ". Parameters it does not carry stay null; null only when
/// params is null or memory is short.
mg_digest_auth_info* mg_new_digest_auth_info(const char* params);

/// Writes "Authorization: Digest ...\r\n" into buffer and counts it in the state: 1. 0 when the
/// state lacks realm, nonce or an "auth" qop, an argument is missing, or the buffer is too small.
int mg_make_digest_authorization(mg_digest_auth_info* state, const char* uri, const char* method, const char* user,
                                 const char* password, char* buffer, size_t bufferSize);

/// 1 when an "Authentication-Info" header value (authInfo; may be null) has a non-empty
/// "nextnonce", copied into buffer (256 bytes: at most 255 characters and the NUL).
int mg_get_next_nonce(const char* authInfo, char* buffer);

} // namespace ruk
