#!/usr/bin/python3
"""`make demo` ended with Ctrl-C as a terminal does it: SIGINT to the demo's whole process group.

    omblar_demo_test.py Interrupt

The demo must stop the vkVM session, omblar and the fake gateway in that order, print no traceback, exit
0, and leave no process and no temporary file behind.
"""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "omblar_demo.py")
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 60.0      # a sanitizer build on a busy 2-core machine starts slowly
STOP_TIMEOUT = 30.0
STOP_LINES = ["vkVM session ended", "omblar stopped", "fake gateway stopped"]
CRASH_MARKERS = ("Traceback", "Fatal Python error", "Exception ignored")


class DemoRun:
    """The demo started as a terminal's job: in a process group of its own, with its own TMPDIR."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="omblar_demo_test_")
        self.process = subprocess.Popen([PYTHON, DEMO], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, process_group=0,
                                        env=dict(os.environ, TMPDIR=self.scratch))
        self.output = b""
        self.processes = {}       # pid: start time, of the demo's processes once all run

    def text(self):
        return self.output.decode("utf-8", "replace")

    def read_until(self, prefix, timeout):
        """Reads the output until a line starts with the prefix (True), or the output ends or the time is
        up (False)."""
        deadline = time.monotonic() + timeout
        while not any(line.startswith(prefix) for line in self.text().split("\n")[:-1]):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read_some(left):
                return False
        return True

    def read_to_end(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._read_some(deadline - time.monotonic()):
                return self.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        raise AssertionError("the demo did not end within %.0f s:\n%s" % (timeout, self.text()))

    def _read_some(self, timeout):
        """False once the output ended."""
        if not select.select([self.process.stdout], [], [], timeout)[0]:
            return True
        data = os.read(self.process.stdout.fileno(), 65536)
        self.output += data
        return bool(data)

    def record_processes(self):
        self.processes = descendants(self.process.pid)

    def running(self):
        return {pid: command(pid) for pid, started in self.processes.items() if start_time(pid) == started}

    def close(self):
        """Kills whatever is left (also the demo's own process group) and removes the scratch directory."""
        for pid in self.running():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.scratch, ignore_errors=True)


class Interrupt(unittest.TestCase):
    def test_ctrl_c_stops_everything_in_order(self):
        # the moment of the Ctrl-C: while omblar starts, and once the session runs
        for moment in ("fake gateway on", "pushed:"):
            with self.subTest(moment):
                self.interrupt_at(moment)

    def interrupt_at(self, moment):
        demo = DemoRun()
        try:
            self.assertTrue(demo.read_until(moment, START_TIMEOUT), "no %r line:\n%s" % (moment, demo.text()))
            demo.record_processes()
            commands = list(demo.running().values())
            self.assertTrue(any("fake_gateway.py" in c for c in commands), commands)
            if moment == "pushed:":
                self.assertTrue(any("--sqlitedir" in c for c in commands), commands)
            os.killpg(demo.process.pid, signal.SIGINT)
            code = demo.read_to_end(STOP_TIMEOUT)
            output = demo.text()

            self.assertEqual(code, 0, output)
            for marker in CRASH_MARKERS:
                self.assertNotIn(marker, output)
            self.assertEqual(output.rstrip("\n").split("\n")[-len(STOP_LINES):], STOP_LINES, output)
            self.assertEqual(demo.running(), {}, output)
            # omblar's data and configuration directories lie in the scratch directory
            self.assertEqual(processes_naming(demo.scratch), [], output)
            self.assertEqual(os.listdir(demo.scratch), [], "temporary files left")
        finally:
            demo.close()


# ---- processes, from /proc

def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, or None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def start_time(pid):
    """When the process started (clock ticks since boot), None once it is gone or a zombie: with the pid,
    this names one process even when the pid is used again."""
    fields = stat_fields(pid)
    if fields is None or fields[0] == "Z":
        return None
    return fields[19]


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return ""


def processes_naming(text):
    """Commands of the running processes whose command line holds the text."""
    commands = (command(int(entry)) for entry in os.listdir("/proc") if entry.isdigit())
    return [c for c in commands if text in c]


def descendants(root):
    """The processes below root: {pid: start time}."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields is not None:
                children.setdefault(int(fields[1]), []).append(int(entry))
    found = {}
    pending = [root]
    while pending:
        for pid in children.get(pending.pop(), []):
            started = start_time(pid)
            if started is not None:
                found[pid] = started
                pending.append(pid)
    return found


if __name__ == "__main__":
    unittest.main()
