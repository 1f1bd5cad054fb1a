"""The HTTP server class of the Python test servers (http_test_server.py, weather_cloud_server.py):
plain HTTP, or HTTPS when given a certificate, optionally demanding a client certificate.

Every accepted connection is counted and numbered, so that a test can tell whether a client kept
one connection for several requests: a handler asks connection_number() of its server.
"""

import ssl
import threading
from http.server import ThreadingHTTPServer


def remember_sni(ssl_socket, server_name, context):
    ssl_socket.sni_name = server_name


class TlsTestServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, cert_file=None, key_file=None, client_ca=None):
        """address: (host, port); port 0 takes a free one. With cert_file and key_file the server
        speaks TLS and records the name a client asked for (the handler's connection.sni_name);
        with client_ca too it refuses clients without a certificate issued by that CA."""
        super().__init__(address, handler)
        self.tls_context = None
        self.count_lock = threading.Lock()
        self.accepted = 0
        self.current = threading.local()
        if cert_file:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_file, key_file)
            context.sni_callback = remember_sni
            if client_ca:
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(client_ca)
            self.tls_context = context

    def finish_request(self, request, client_address):
        # runs in the connection's own thread: a stalled handshake holds up no other client
        with self.count_lock:
            self.accepted += 1
            self.current.number = self.accepted
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)

    def connection_number(self):
        """Number of the connection the calling handler serves, counted from 1 in accept order."""
        return getattr(self.current, "number", 0)

    def accepted_connections(self):
        with self.count_lock:
            return self.accepted

    def handle_error(self, request, client_address):
        pass   # a client that left early is no news
