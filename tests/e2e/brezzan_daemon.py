"""The brezzan daemon as a real process, for end-to-end tests and benchmarks.

    with BrezzanDaemon(["--netatmo-v2", "--loglevel", "7"]) as daemon:
        daemon.wait_serving()
        ...

Works like OmblarDaemon (temporary data directory, reserved loopback port, output in files, sanitizer
reports turn into failures); the executable comes from BREZZAN (set by the build).

FakeCloud talks to the control port of the fake weather cloud that weather_cloud_env.sh runs next to
the test (RUK_WEATHER_CLOUD_CONTROL_PORT); fresh_fixture_dir() makes a copy of the fixture documents
whose measurement times are now, so that the devices count as present.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from omblar_daemon import OmblarDaemon

BREZZAN = os.environ.get("BREZZAN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "support")
ENV_SCRIPT = os.path.join(SUPPORT, "weather_cloud_env.sh")
FIXTURES = os.path.join(SUPPORT, "weather_cloud")

# the fake's account unless told otherwise
CLIENT_ID = "test-client-id"
CLIENT_SECRET = "test-client-secret"
ACCESS_TOKEN = "initial-access|token"
REFRESH_TOKEN = "initial-refresh|token"


class BrezzanDaemon(OmblarDaemon):
    """One brezzan process with its own port and data directory."""

    NAME = "brezzan"

    def program(self):
        return BREZZAN


class FakeCloud:
    """The control side of the fake weather cloud running in the same namespace."""

    def __init__(self, port=None):
        self.port = int(port or os.environ["RUK_WEATHER_CLOUD_CONTROL_PORT"])

    def control(self, path, **query):
        url = "http://127.0.0.1:%d/_control/%s" % (self.port, path)
        if query:
            url += "?" + urllib.parse.urlencode(query)
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.loads(answer.read().decode() or "null")

    def requests(self):
        return self.control("requests")

    def tokens(self):
        return self.control("tokens")

    def expire(self):
        return self.control("expire")

    def fault(self, endpoint, kind, **options):
        return self.control("fault", endpoint=endpoint, kind=kind, **options)

    def answer_with(self, endpoint, body, times=1):
        """The next requests to the endpoint are answered with status 200 and this body (bytes)."""
        url = "http://127.0.0.1:%d/_control/fault?%s" % (
            self.port, urllib.parse.urlencode({"endpoint": endpoint, "kind": "status", "status": 200, "times": times}))
        request = urllib.request.Request(url, data=body, method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read().decode() or "null")

    def secrets_seen(self):
        """Every token and client secret that went over the wire so far, plus the account's own."""
        found = {CLIENT_SECRET, ACCESS_TOKEN, REFRESH_TOKEN}
        for request in self.requests():
            for source in (request.get("query", {}), request.get("form", {})):
                for key in ("access_token", "refresh_token", "client_secret"):
                    if source.get(key):
                        found.add(source[key])
        tokens = self.tokens()
        found.update(tokens["access_tokens"])
        found.update(tokens["expired"])
        if tokens.get("refresh_token"):
            found.add(tokens["refresh_token"])
        return found


def fresh_fixture_dir():
    """A temporary copy of the fixture documents with every "time_utc" set to now."""
    target = tempfile.mkdtemp(prefix="brezzan_fixtures_")
    now = int(time.time())

    def refresh(value):
        if isinstance(value, dict):
            return {k: (now if k == "time_utc" else refresh(v)) for k, v in value.items()}
        if isinstance(value, list):
            return [refresh(v) for v in value]
        return value

    for name in os.listdir(FIXTURES):
        source = os.path.join(FIXTURES, name)
        if name.endswith(".json"):
            with open(source) as f:
                document = json.load(f)
            with open(os.path.join(target, name), "w") as f:
                json.dump(refresh(document), f)
        else:
            shutil.copy(source, target)
    return target


def run_in_cloud_env(command, fake_args=()):
    """Runs the command inside weather_cloud_env.sh; its exit code."""
    args = [ENV_SCRIPT]
    for arg in fake_args:
        args += ["--fake-arg", arg]
    return subprocess.call(args + ["--"] + list(command))
