"""A loopback TCP port held for a server under test, so that tests running in parallel never meet on one
(the counterpart of loopback_port.hpp).

The kernel picks a free port (a bind to port 0) and a bound socket that does not listen keeps it while the
reservation lasts. The server binds the port too and listens, which SO_REUSEADDR allows (every server of
the daemons sets it, as the reservation does), also again after a restart; meanwhile nobody else gets the
port from the kernel, neither by binding port 0 nor as the source port of a connection.
"""
import socket


class LoopbackPort:
    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", 0))
        self.number = self.socket.getsockname()[1]

    def release(self):
        self.socket.close()
