#!/usr/bin/python3
"""A fake of the weather service's cloud API and OAuth2 token endpoint, over HTTPS, for tests.

Listeners (each --listen argument opens one, on a free port unless a port is given):
  https:CERT:KEY[:PORT]   the API and the token endpoint, TLS with that certificate chain and key
  control[:PORT]          plain HTTP, the control paths below (only there)
Once all listen, one line "PORTS p1 p2 ..." goes to stdout, in the order of the arguments. The server
ends when its stdin closes or it is ended. --bind sets the address (default 127.0.0.1).

The service as modelled:
  GET  /api/getstationsdata?access_token=T     the stations document (weather_cloud/weatherstation_data_simple.json)
  GET  /api/gethomecoachsdata?access_token=T   the coach document (weather_cloud/home_coach_simple.json)
  POST /oauth2/token                           form grant_type=refresh_token, refresh_token, client_id,
                                               client_secret
A data request with an unknown access token is refused with 403 {"error":{"code":2,"message":"Invalid
access token"}}, with an expired one with 403 {"error":{"code":3,"message":"Access token expired"}}.
Every successful token request hands out a new access token AND a new refresh token; the refresh token
used becomes invalid. A wrong client is refused with 400 {"error":"invalid_client"}, a used, expired or
unknown refresh token with 400 {"error":"invalid_grant"}. An account or app past its request quota gets
403 {"error":{"code":26,"message":"User usage reached"}} or 429 "Maximum api usage reached (26)" from the
real service, on any endpoint: a "status" fault answers either. Access tokens live --token-lifetime seconds
(default 10800). Tokens contain "|", as the service's do, so clients must encode them.

Control paths (on the control listener; answers are JSON):
  /_control/requests        every API and token request so far: endpoint ("stations", "coaches", "token",
                            "other"), method, path, query, form (decoded), headers, headerList (the
                            header lines as [name, value] in the order received), status answered
                            (of a held answer: as soon as the request is carried out)
  /_control/reset           forget the requests and the faults
  /_control/account?client_id=&client_secret=&access_token=&refresh_token=
                            the account: these credentials and tokens, every other token invalid
  /_control/tokens          {"access_tokens": [valid], "expired": [...], "refresh_token": current}
  /_control/expire          every access token handed out so far expires now
  /_control/lifetime?seconds=N   lifetime of access tokens handed out from now on
  /_control/fault?endpoint=E&kind=K[&status=N][&body=TEXT][&elements=N][&piece=N&pause=MS][&times=N]
      the next N (default 1; -1 for ever) requests to endpoint E ("stations", "coaches", "data" for
      both, "token", "any") get the fault K instead of their normal answer:
        status       the HTTP status N (default 500) with the body (default {"error":"server_error"});
                     with piece: the body goes out that many bytes at a time, pause ms apart (default 2)
        late-status  as status, but only once /_control/release comes; the request is not carried out
        nonjson      status N (default 200) with an HTML page
        empty        status N (default 200) with an empty body
        stall        no answer until /_control/release (then the normal answer) or the client leaves
        late         carried out at once (a token request rotates the tokens), its answer held until
                     /_control/release; a client that leaves first loses it, what the request did stays
        drop         the connection is closed without an answer
        access-only  (token) a new access token without a new refresh token; the used one stays valid
        wide         status 200 with {"body": {"devices": [0, 0, ...]}}, an array of N zeros (elements)
  /_control/release         every stalled request goes on
  POST /_control/fault?...  the same, the request's body being the fault's body (for bodies too long for a URL)
"""

import argparse
import json
import os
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

STALL_LIMIT = 60.0
DEFAULT_LIFETIME = 10800
HERE = os.path.dirname(os.path.abspath(__file__))

DOCUMENTS = {
    "stations": "weatherstation_data_simple.json",
    "coaches": "home_coach_simple.json",
}
PATHS = {
    "/api/getstationsdata": "stations",
    "/api/gethomecoachsdata": "coaches",
    "/oauth2/token": "token",
}


class Cloud:
    """The account, the tokens, the faults and what was asked; shared by every listener."""

    def __init__(self, client_id, client_secret, access_token, refresh_token, lifetime):
        self.lock = threading.Condition()
        self.client_id = client_id
        self.client_secret = client_secret
        self.lifetime = lifetime
        self.access_tokens = {access_token: time.monotonic() + lifetime}   # token -> expiry
        self.refresh_token = refresh_token
        self.requests = []
        self.faults = []
        self.release_count = 0
        self.user_id = secrets.token_hex(12)

    def new_token(self):
        return "%s|%s" % (self.user_id, secrets.token_hex(16))

    def take_fault(self, endpoint):
        with self.lock:
            for fault in self.faults:
                if fault["endpoint"] in (endpoint, "any") or (fault["endpoint"] == "data" and endpoint in DOCUMENTS):
                    if fault["times"] > 0:
                        fault["times"] -= 1
                    if fault["times"] == 0:
                        self.faults.remove(fault)
                    return fault
        return None

    def access_state(self, token):
        with self.lock:
            expiry = self.access_tokens.get(token)
        if expiry is None:
            return "invalid"
        return "valid" if time.monotonic() < expiry else "expired"

    def issue_tokens(self, rotate):
        with self.lock:
            access = self.new_token()
            self.access_tokens[access] = time.monotonic() + self.lifetime
            answer = {"access_token": access, "expires_in": self.lifetime, "expire_in": self.lifetime,
                      "scope": ["read_station", "read_homecoach"]}
            if rotate:
                self.refresh_token = self.new_token()
                answer["refresh_token"] = self.refresh_token
            return answer

    def set_account(self, query):
        with self.lock:
            self.client_id = query.get("client_id", self.client_id)
            self.client_secret = query.get("client_secret", self.client_secret)
            if "access_token" in query:
                self.access_tokens = {query["access_token"]: time.monotonic() + self.lifetime}
            if "refresh_token" in query:
                self.refresh_token = query["refresh_token"]

    def tokens(self):
        now = time.monotonic()
        with self.lock:
            return {
                "access_tokens": [t for t, e in self.access_tokens.items() if now < e],
                "expired": [t for t, e in self.access_tokens.items() if now >= e],
                "refresh_token": self.refresh_token,
            }

    def expire(self):
        now = time.monotonic()
        with self.lock:
            for token in self.access_tokens:
                self.access_tokens[token] = min(self.access_tokens[token], now)

    def release(self):
        with self.lock:
            self.release_count += 1
            self.lock.notify_all()


cloud = None
documents = {}


def single_values(query_text):
    return {k: v[-1] for k, v in urllib.parse.parse_qs(query_text, keep_blank_values=True).items()}


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_api()

    do_POST = do_GET
    do_PUT = do_GET

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_body(self, status, body, content_type="application/json; charset=utf-8", piece=0, pause_ms=2):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.record["status"] = status
        if self.held and not self.stall():
            return
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if piece <= 0:
            self.wfile.write(body)
        else:
            self.wfile.flush()
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                time.sleep(pause_ms / 1000.0)
        self.close_connection = True

    def handle_api(self):
        url = urllib.parse.urlsplit(self.path)
        endpoint = PATHS.get(url.path, "other")
        body = self.read_body()
        self.held = False
        form = {}
        if endpoint == "token":
            form = single_values(body.decode("utf-8", "replace"))
        self.record = {
            "endpoint": endpoint,
            "method": self.command,
            "path": self.path,
            "query": single_values(url.query),
            "form": form,
            "headers": {k: v for k, v in self.headers.items()},
            "headerList": [[k, v] for k, v in self.headers.items()],
            "status": None,
        }
        with cloud.lock:
            cloud.requests.append(self.record)
        fault = cloud.take_fault(endpoint)
        if fault and not self.apply_fault(fault):
            return
        if endpoint == "token":
            return self.token(form)
        if endpoint in DOCUMENTS:
            return self.data(endpoint)
        self.send_body(404, {"error": {"code": 404, "message": "Not found"}})

    def apply_fault(self, fault):
        """False when the fault answered (or dropped) the request; True when the request goes on."""
        kind = fault["kind"]
        if kind in ("status", "late-status"):
            if kind == "late-status" and not self.stall():
                return False
            status = fault.get("status") or 500
            body = fault.get("body")
            self.send_body(status, body if body is not None else {"error": "server_error"},
                           piece=fault.get("piece") or 0, pause_ms=fault.get("pause") or 2)
            return False
        if kind == "nonjson":
            self.send_body(fault.get("status") or 200,
                           "<html><body>Service temporarily unavailable</body></html>", "text/html")
            return False
        if kind == "empty":
            self.send_body(fault.get("status") or 200, b"", "application/json")
            return False
        if kind == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return False
        if kind == "stall":
            return self.stall()
        if kind == "late":
            self.held = True
            return True
        if kind == "wide":
            zeros = b",".join([b"0"] * (fault.get("elements") or 0))
            self.send_body(200, b'{"body":{"devices":[' + zeros + b']}}', "application/json")
            return False
        if kind == "access-only":
            self.send_body(200, cloud.issue_tokens(rotate=False))
            return False
        return True

    def stall(self):
        """Waits for a release; False when the client left first (nothing more is sent)."""
        with cloud.lock:
            start = cloud.release_count
        deadline = time.monotonic() + STALL_LIMIT
        while time.monotonic() < deadline:
            with cloud.lock:
                if cloud.release_count != start:
                    return True
                cloud.lock.wait(0.05)
            readable, _, _ = select.select([self.connection], [], [], 0)
            if readable:
                try:
                    if not self.connection.recv(1):
                        break
                except (OSError, ssl.SSLError, ValueError):
                    break
        self.close_connection = True
        return False

    def token(self, form):
        if self.command != "POST":
            return self.send_body(405, {"error": "invalid_request"})
        if form.get("grant_type") != "refresh_token":
            return self.send_body(400, {"error": "unsupported_grant_type"})
        with cloud.lock:
            client_ok = form.get("client_id") == cloud.client_id and form.get("client_secret") == cloud.client_secret
            grant_ok = cloud.refresh_token is not None and form.get("refresh_token") == cloud.refresh_token
        if not client_ok:
            return self.send_body(400, {"error": "invalid_client"})
        if not grant_ok:
            return self.send_body(400, {"error": "invalid_grant"})
        self.send_body(200, cloud.issue_tokens(rotate=True))

    def data(self, endpoint):
        token = single_values(urllib.parse.urlsplit(self.path).query).get("access_token")
        authorization = self.headers.get("Authorization") or ""
        if token is None and authorization.startswith("Bearer "):
            token = authorization[7:]
        if token is None:
            return self.send_body(403, {"error": {"code": 1, "message": "Access token is missing"}})
        state = cloud.access_state(token)
        if state == "invalid":
            return self.send_body(403, {"error": {"code": 2, "message": "Invalid access token"}})
        if state == "expired":
            return self.send_body(403, {"error": {"code": 3, "message": "Access token expired"}})
        self.send_body(200, documents[endpoint])


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def add_fault(self, query, body):
        fault = {
            "endpoint": query.get("endpoint", "any"),
            "kind": query.get("kind", "status"),
            "status": int(query["status"]) if query.get("status") else None,
            "body": body,
            "elements": int(query["elements"]) if query.get("elements") else None,
            "piece": int(query["piece"]) if query.get("piece") else None,
            "pause": int(query["pause"]) if query.get("pause") else None,
            "times": int(query.get("times", "1")),
        }
        with cloud.lock:
            cloud.faults.append(fault)
        return self.answer({"ok": True})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/_control/fault":
            return self.answer({"error": "no such control"}, 404)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        return self.add_fault(single_values(url.query), body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = single_values(url.query)
        path = url.path
        if path == "/_control/requests":
            with cloud.lock:
                return self.answer(list(cloud.requests))
        if path == "/_control/reset":
            with cloud.lock:
                cloud.requests = []
                cloud.faults = []
            return self.answer({"ok": True})
        if path == "/_control/account":
            cloud.set_account(query)
            return self.answer({"ok": True})
        if path == "/_control/tokens":
            return self.answer(cloud.tokens())
        if path == "/_control/expire":
            cloud.expire()
            return self.answer({"ok": True})
        if path == "/_control/lifetime":
            with cloud.lock:
                cloud.lifetime = float(query.get("seconds", DEFAULT_LIFETIME))
            return self.answer({"ok": True})
        if path == "/_control/fault":
            return self.add_fault(query, query.get("body"))
        if path == "/_control/release":
            cloud.release()
            return self.answer({"ok": True})
        self.answer({"error": "no such control"}, 404)

    def answer(self, data, status=200):
        body = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def make_server(listener, address):
    parts = listener.split(":")
    if parts[0] == "https":
        if len(parts) < 3:
            raise SystemExit("https listener needs CERT:KEY")
        port = int(parts[3]) if len(parts) > 3 and parts[3] else 0
        return TlsTestServer((address, port), ApiHandler, parts[1], parts[2])
    if parts[0] == "control":
        port = int(parts[1]) if len(parts) > 1 and parts[1] else 0
        return TlsTestServer((address, port), ControlHandler)
    raise SystemExit("unknown listener " + listener)


def main():
    global cloud
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--data-dir", default=os.path.join(HERE, "weather_cloud"))
    parser.add_argument("--client-id", default="test-client-id")
    parser.add_argument("--client-secret", default="test-client-secret")
    parser.add_argument("--access-token", default="initial-access|token")
    parser.add_argument("--refresh-token", default="initial-refresh|token")
    parser.add_argument("--token-lifetime", type=float, default=DEFAULT_LIFETIME)
    args = parser.parse_args()
    for endpoint, name in DOCUMENTS.items():
        with open(os.path.join(args.data_dir, name), "rb") as f:
            documents[endpoint] = f.read()
    cloud = Cloud(args.client_id, args.client_secret, args.access_token, args.refresh_token, args.token_lifetime)
    servers = [make_server(listener, args.bind) for listener in args.listen]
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
