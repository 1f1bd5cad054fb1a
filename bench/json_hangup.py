#!/usr/bin/python3
"""What the JSON vDC API server handles of what a peer sent just before it hung up.

    json_hangup.py [--build-dir build] [--lines 2060] [--reset]

Starts json_api_test_server of the build, stops it (SIGSTOP) while a peer sends the notifications
(some 95 bytes each) and closes the connection, in order or with a reset (--reset: what the peer had
not yet sent is lost then), then lets it go on and counts the notifications its log shows received.
While stopped, the server's kernel still takes the bytes into its socket: the hang-up then finds them
waiting there.
"""
import argparse
import os
import signal
import socket
import struct
import time

from json_test_server import JsonTestServer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--lines", type=int, default=2060)
    parser.add_argument("--reset", action="store_true")
    args = parser.parse_args()
    server = JsonTestServer(args.build_dir, keep_log=True)
    sock = socket.create_connection(("127.0.0.1", server.api_port), timeout=5)
    time.sleep(0.3)   # accepted
    os.kill(server.pid, signal.SIGSTOP)
    data = b"".join(b'{"jsonrpc":"2.0","method":"n%05d","params":{"pad":"%s"}}\n' % (i, b"p" * 40)
                    for i in range(args.lines))
    sock.sendall(data)
    time.sleep(0.5)
    if args.reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    time.sleep(0.3)
    os.kill(server.pid, signal.SIGCONT)
    time.sleep(3)
    server.stop()
    log = server.log()
    received = len(set(line.split("notification '")[1][:6] for line in log.splitlines()
                       if "(JSON) notification 'n" in line))
    print("%d notifications (%d bytes) sent, connection %s: %d received by the server"
          % (args.lines, len(data), "reset" if args.reset else "closed", received))


main()
