#pragma once

#include <cstddef>

#include "http_client_connection.hpp"

namespace ruk {

// HTTP Digest authentication (MD5, quality of protection "auth") for client requests: a request
// refused with a Digest challenge is repeated once with an Authorization header, and the state
// kept from it lets later requests authenticate at once.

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

/// One request with Digest support: connects, sends "METHOD path HTTP/1.1", the Host header, an
/// Authorization header when one can be made, and the caller's formatted header lines (and body);
/// reads the response head. A 401 with a Digest challenge is answered once when user and password
/// are given. state (may be null) carries the Digest state in and out; it is taken over while the
/// request runs. Returns the connection with the response head read, or null with the reason in
/// errorBuffer (empty when a fresh challenge could not be answered).
mg_connection* mg_download_auth(const mg_client_options* options, int useSsl, const char* method, const char* path,
                                const char* user, const char* password, mg_digest_auth_info** state,
                                char* errorBuffer, size_t errorBufferSize, const char* headerFormat, ...)
  __attribute__((format(printf, 10, 11)));

/// Writes "Authorization: Digest ...\r\n" into buffer and counts it in the state: 1. 0 when the
/// state lacks realm, nonce or an "auth" qop, an argument is missing, or the buffer is too small.
int mg_make_digest_authorization(mg_digest_auth_info* state, const char* uri, const char* method, const char* user,
                                 const char* password, char* buffer, size_t bufferSize);

/// 1 when the response's "Authentication-Info" header has a non-empty "nextnonce", copied into
/// buffer (256 bytes: at most 255 characters and the NUL).
int mg_get_next_nonce(mg_connection* conn, char* buffer);

} // namespace ruk
