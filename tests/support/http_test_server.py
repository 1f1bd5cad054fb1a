#!/usr/bin/python3
"""HTTP and HTTPS test server on 127.0.0.1 for the HTTP client tests.

Each --listen argument opens one listener on a free port:
  http                          plain HTTP
  https:CERT:KEY                TLS with that certificate chain and key
  https:CERT:KEY:CLIENTCA       TLS that also demands a client certificate issued by CLIENTCA
Once all listen, one line "PORTS p1 p2 ..." goes to stdout, in the order of the arguments.
All listeners share one request record and one Digest nonce store.

Paths:
  /echo...            200, JSON {method, path, headers, body, sni}
  /respond?status=N&body=TEXT&type=CT&header=Name:Value (repeatable)
  /big?size=N         N bytes "0123456789..." with Content-Length
  /stream?size=N&piece=P&pause=MS   N bytes chunked, P bytes per chunk, optional pause between chunks
  /stall?head=1&first=TEXT          with head=1: a chunked head (and a first chunk), then silence;
                                    otherwise silence before any answer; both until the client leaves
  /trickle?size=N&interval=MS       N bytes "0123456789..." with Content-Length, one byte every MS
                                    milliseconds, until done or the client leaves
  /cut?size=N&sent=M&pause=MS       a head announcing N bytes, then only M of them, then after MS
                                    milliseconds (default 0) the connection is closed
  /respond?...&close=1              as /respond, but the connection is closed after the answer
                                    without announcing it (as a server whose keep-alive ran out)
  /basic              401 with a Basic challenge
  /digest...          needs Digest authentication (--digest-user user:password, realm "testrealm");
                      qop offered "auth,auth-int"; ?nextnonce=1 announces a next nonce on success
  /_control/requests  JSON list of the requests received so far (not /_control ones), each with the
                      number of the connection it came on ("connection", counted per listener
                      from 1 in accept order) and its header lines in order ("headerList")
  /_control/connections  {"accepted": n}: connections this listener accepted so far
  /_control/reset     forget the requests
  /_control/rotate    invalidate every Digest nonce handed out so far
"""

import argparse
import hashlib
import json
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from tls_test_server import TlsTestServer

REALM = "testrealm"
STALL_LIMIT = 30.0

state_lock = threading.Lock()
recorded = []
valid_nonces = set()
digest_user = None
digest_password = None


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def new_nonce():
    nonce = secrets.token_hex(16)
    with state_lock:
        valid_nonces.add(nonce)
    return nonce


def parse_auth_params(text):
    params = {}
    i = 0
    n = len(text)
    while i < n:
        while i < n and text[i] in " ,\t":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        name = text[i:eq].strip()
        i = eq + 1
        if i < n and text[i] == '"':
            i += 1
            value = ""
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value += text[i]
                i += 1
            i += 1
        else:
            end = i
            while end < n and text[end] not in ", ":
                end += 1
            value = text[i:end]
            i = end
        params[name] = value
    return params


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_any()

    do_POST = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET
    do_PATCH = do_GET

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "11")
        self.send_header("X-Head", "yes")
        self.end_headers()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_body(self, status, body, content_type="text/plain", extra_headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        body = self.read_body()
        if url.path.startswith("/_control/"):
            return self.control(url.path)
        with state_lock:
            recorded.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "headerList": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "connection": self.server.connection_number(),
            })
        if url.path.startswith("/echo"):
            answer = {
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "sni": getattr(self.connection, "sni_name", None),
            }
            return self.send_body(200, json.dumps(answer), "application/json")
        if url.path == "/respond":
            status = int(query.get("status", ["200"])[0])
            headers = [tuple(h.split(":", 1)) for h in query.get("header", []) if ":" in h]
            self.send_body(status, query.get("body", [""])[0], query.get("type", ["text/plain"])[0], headers)
            if query.get("close", ["0"])[0] == "1":
                self.close_connection = True
            return
        if url.path == "/trickle":
            return self.trickle(int(query.get("size", ["0"])[0]), int(query.get("interval", ["100"])[0]))
        if url.path == "/cut":
            return self.cut(int(query.get("size", ["0"])[0]), int(query.get("sent", ["0"])[0]),
                            int(query.get("pause", ["0"])[0]))
        if url.path == "/big":
            return self.big(int(query.get("size", ["0"])[0]))
        if url.path == "/stream":
            return self.stream(int(query.get("size", ["0"])[0]), int(query.get("piece", ["1000"])[0]),
                               int(query.get("pause", ["0"])[0]))
        if url.path == "/stall":
            return self.stall(query.get("head", ["0"])[0] == "1", query.get("first", [""])[0])
        if url.path == "/basic":
            return self.send_body(401, "basic only", "text/plain", [("WWW-Authenticate", 'Basic realm="x"')])
        if url.path.startswith("/digest"):
            return self.digest(query)
        self.send_body(404, "not found: " + url.path)

    def control(self, path):
        global recorded
        if path == "/_control/requests":
            with state_lock:
                data = json.dumps(recorded)
            return self.send_body(200, data, "application/json")
        if path == "/_control/reset":
            with state_lock:
                recorded = []
            return self.send_body(200, "ok")
        if path == "/_control/connections":
            return self.send_body(200, json.dumps({"accepted": self.server.accepted_connections()}),
                                  "application/json")
        if path == "/_control/rotate":
            with state_lock:
                valid_nonces.clear()
            return self.send_body(200, "ok")
        self.send_body(404, "no such control")

    def big(self, size):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"0123456789" * 6553
        left = size
        while left > 0:
            n = min(left, len(block))
            self.wfile.write(block[:n])
            left -= n

    def stream(self, size, piece, pause_ms):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        data = bytes((ord("a") + i % 26) for i in range(size))
        for start in range(0, size, piece):
            part = data[start:start + piece]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
            if pause_ms:
                time.sleep(pause_ms / 1000.0)
        self.wfile.write(b"0\r\n\r\n")

    def trickle(self, size, interval_ms):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        for i in range(size):
            time.sleep(interval_ms / 1000.0)
            try:
                self.wfile.write(b"0123456789"[i % 10:i % 10 + 1])
                self.wfile.flush()
            except (OSError, ssl.SSLError):
                break
        self.close_connection = True

    def cut(self, size, sent, pause_ms):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write((b"0123456789" * (sent // 10 + 1))[:sent])
        self.wfile.flush()
        time.sleep(pause_ms / 1000.0)
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stall(self, send_head, first):
        if send_head:
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if first:
                part = first.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
        # silence until the client goes away
        deadline = time.monotonic() + STALL_LIMIT
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if readable:
                try:
                    if not self.connection.recv(1):
                        break
                except (OSError, ssl.SSLError):
                    break
        self.close_connection = True

    def digest(self, query):
        auth = self.headers.get("Authorization") or ""
        ok = False
        stale = False
        if auth.lower().startswith("digest ") and digest_user is not None:
            p = parse_auth_params(auth[7:])
            with state_lock:
                known = p.get("nonce") in valid_nonces
            if not known:
                stale = True
            elif p.get("username") == digest_user and p.get("realm") == REALM and p.get("qop") == "auth":
                ha1 = md5("%s:%s:%s" % (digest_user, REALM, digest_password))
                ha2 = md5("%s:%s" % (self.command, p.get("uri", "")))
                expected = md5("%s:%s:%s:%s:auth:%s" % (ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""), ha2))
                ok = expected == p.get("response") and p.get("uri") == self.path
        if not ok:
            challenge = 'Digest realm="%s", nonce="%s", qop="auth,auth-int", opaque="opq", algorithm=MD5' % (
                REALM, new_nonce())
            if stale:
                challenge += ", stale=true"
            return self.send_body(401, "digest needed", "text/plain", [("WWW-Authenticate", challenge)])
        headers = []
        if query.get("nextnonce", ["0"])[0] == "1":
            headers.append(("Authentication-Info", 'qop=auth, nextnonce="%s"' % new_nonce()))
        self.send_body(200, json.dumps({"ok": True}), "application/json", headers)


def make_server(listener):
    parts = listener.split(":")
    if parts[0] == "https":
        return TlsTestServer(("127.0.0.1", 0), Handler, parts[1], parts[2], parts[3] if len(parts) > 3 else None)
    if parts[0] != "http":
        raise SystemExit("unknown listener " + listener)
    return TlsTestServer(("127.0.0.1", 0), Handler)


def main():
    global digest_user, digest_password
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--digest-user")
    args = parser.parse_args()
    if args.digest_user:
        digest_user, digest_password = args.digest_user.split(":", 1)
    servers = [make_server(listener) for listener in args.listen or ["http"]]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    # until stdin closes or the process is ended
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
