#pragma once

#include <cstddef>

namespace ruk {

// A blocking HTTP/1.1 client connection for worker threads: connect (plain or TLS), write the
// request, read the response head, read the body (Content-Length, chunked or up to the close).
// Connecting and TLS are libcurl's; everything on the wire after that is done here.

/// Where and how a client connection is made.
struct mg_client_options
{
  const char* host;          // host name or IP address literal
  int port;
  const char* client_cert;   // PEM file with certificate and key; null for none
  const char* server_cert;   // CA file the server is verified against; null, "" or "*": the system's trusted CAs
  double timeout;            // seconds for connecting and for each read; <= 0: connect within 60 s, reads without limit
};

struct mg_header
{
  const char* name;
  const char* value;
};

constexpr int mg_max_headers = 64;   // headers beyond these are not kept

struct mg_response_info
{
  int status_code;
  const char* status_text;
  const char* http_version;        // "1.1"
  long long content_length;        // -1 when the response does not say
  int num_headers;
  mg_header http_headers[mg_max_headers];
};

struct mg_connection;

/// Timeout values of mg_read besides a positive number of seconds.
constexpr double mg_timeout_none = -2.0;     // wait without limit, fill the buffer
constexpr double mg_timeout_stream = -3.0;   // wait without limit, return as soon as some data is there

/// mg_read's indication that its time ran out; reading again goes on where it stopped.
constexpr int mg_read_timeout = -2;

/// Null on failure with the reason in errorBuffer (at most errorBufferSize - 1 characters). TLS
/// connections always verify the server's certificate and name.
mg_connection* mg_connect_client(const mg_client_options* options, int useSsl, char* errorBuffer,
                                 size_t errorBufferSize);

/// Bytes written (all of them), or -1.
int mg_write(mg_connection* conn, const void* data, size_t length);
int mg_printf(mg_connection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Reads the response head (interim 1xx responses are skipped). 0 when it was read; -1 with either
/// a text in errorBuffer (connection closed, timeout, read error) or *parseError set to 400
/// (malformed head) or 413 (head larger than 16 KiB).
int mg_get_response(mg_connection* conn, char* errorBuffer, size_t errorBufferSize, int* parseError);
/// Valid after mg_get_response succeeded, until the connection is closed.
const mg_response_info* mg_get_response_info(const mg_connection* conn);
/// The first response header of that name (compared without case), or null.
const char* mg_get_header(const mg_connection* conn, const char* name);

/// Reads body bytes: the count read (> 0), 0 at the end of the body, mg_read_timeout, or -1 with
/// errno set (ECONNRESET for a body cut short, EPROTO for broken chunk framing).
int mg_read(mg_connection* conn, void* buffer, size_t length, double timeout);

/// Null is ignored.
void mg_close_connection(mg_connection* conn);

} // namespace ruk
