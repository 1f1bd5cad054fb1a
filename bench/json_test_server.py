"""What the benchmarks of the JSON APIs share: json_api_test_server of a build (a configuration host with
one test vDC and one test device, serving the vDC API as JSON-RPC and its configuration API on loopback
ports), and a vkVM's session on its JSON-RPC vDC API."""
import json
import os
import subprocess
import threading

VKVM = "AB" * 17


class JsonTestServer:
    """The server of the build directory, started; its log (standard output) is read all the time, so that
    it never waits on it, and kept when asked."""

    def __init__(self, build_dir, keep_log=False):
        path = os.path.join(build_dir, "tests", "support", "vdc", "json_api_test_server")
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        first = ""
        for _ in range(1000):
            first = self.process.stdout.readline().decode()
            if first.startswith("LISTENING ") or not first:
                break
        if not first.startswith("LISTENING "):
            raise SystemExit("server did not start")
        self.api_port, self.config_port = (int(port) for port in first.split()[1:3])
        self.pid = self.process.pid
        self.log_pieces = []

        def drain():
            for piece in iter(lambda: self.process.stdout.read(65536), b""):
                if keep_log:
                    self.log_pieces.append(piece)
        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()

    def stop(self):
        """Ends the server (it ends when its standard input closes) and waits for the rest of its log."""
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.reader.join(timeout=5)

    def log(self):
        return b"".join(self.log_pieces).decode(errors="replace")


class LineSession:
    """A vkVM on a connected socket: newline-framed JSON-RPC messages."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def receive(self):
        """The next message; None when the connection ended."""
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def start(self):
        """hello, and the announcements of the vDC and its device answered; returns the host's kVUID."""
        self.send({"jsonrpc": "2.0", "method": "hello", "params": {"api_version": 3, "kVUID": VKVM}, "id": 1})
        hello = self.receive()
        if not hello or "result" not in hello:
            raise SystemExit("no session: %r" % hello)
        answered = 0
        while answered < 2:
            message = self.receive()
            if message is None:
                raise SystemExit("connection ended during the session's start")
            if "method" in message and "id" in message:
                self.send({"jsonrpc": "2.0", "result": None, "id": message["id"]})
                answered += 1
        return hello["result"]["kVUID"]
