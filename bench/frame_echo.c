/* The floor of a vDC API round trip: a server that answers every frame (2-byte big-endian length, then
 * that many bytes) with a frame of a fixed size and does nothing else.
 *
 *     frame_echo REPLY_SIZE
 *
 * Listens on 127.0.0.1 on a free port, prints the port on a line of its own, serves one connection and
 * ends when the peer closes it. One blocking read and one write per frame, as lean as a server of this
 * framing can be.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { maxFrame = 2 + 65535 };

static int writeAll(int fd, const unsigned char* data, size_t size)
{
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    data += written;
    size -= (size_t)written;
  }
  return 0;
}

static int listenOnLoopback(void)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, (struct sockaddr*)&address, sizeof(address)) < 0 || listen(listener, 1) < 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) < 0) {
    close(listener);
    return -1;
  }
  printf("%d\n", ntohs(address.sin_port));
  fflush(stdout);
  return listener;
}

/* Answers each complete frame in buffer; returns how many bytes of an incomplete frame remain. */
static long answerFrames(int peer, unsigned char* buffer, size_t filled, const unsigned char* reply,
  size_t replySize)
{
  size_t start = 0;
  while (filled - start >= 2) {
    size_t frameSize = 2 + (((size_t)buffer[start] << 8) | buffer[start + 1]);
    if (filled - start < frameSize) break;
    if (writeAll(peer, reply, replySize) < 0) return -1;
    start += frameSize;
  }
  memmove(buffer, buffer + start, filled - start);
  return (long)(filled - start);
}

int main(int argc, char** argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s REPLY_SIZE\n", argv[0]);
    return 2;
  }
  long replyBody = strtol(argv[1], NULL, 10);
  if (replyBody < 0 || replyBody > 65535) {
    fprintf(stderr, "reply size must be 0 to 65535\n");
    return 2;
  }
  static unsigned char reply[maxFrame];
  static unsigned char buffer[2 * maxFrame];
  reply[0] = (unsigned char)(replyBody >> 8);
  reply[1] = (unsigned char)(replyBody & 0xFF);
  size_t replySize = 2 + (size_t)replyBody;

  int listener = listenOnLoopback();
  if (listener < 0) {
    perror("listen");
    return 1;
  }
  int peer = accept(listener, NULL, NULL);
  close(listener);
  if (peer < 0) {
    perror("accept");
    return 1;
  }
  int noDelay = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  size_t filled = 0;
  while (1) {
    ssize_t got = read(peer, buffer + filled, sizeof(buffer) - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    long kept = answerFrames(peer, buffer, filled + (size_t)got, reply, replySize);
    if (kept < 0) break;
    filled = (size_t)kept;
  }
  close(peer);
  return 0;
}
