"""A program under test as a real process, for end-to-end tests and benchmarks: the daemons and the test
servers all start, wait and end through this one harness.

    with DaemonProcess(program, ["--option"]) as daemon:      # started by the with statement
        daemon.wait_for_log("ready")                # polls the output files until the text is there
        daemon.terminate()                          # SIGTERM; returns the exit code

Standard output and standard error of each start go to files in the process's own temporary directory
(stdout.N, stderr.N), which close() removes. Every wait has a time limit and fails with the process's
output in the message; a sanitizer report in any run's standard error fails close().

wait_until(predicate, timeout) polls any condition with a deadline: tests wait for what they need to
see, never for a fixed time.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

# Generous, since CI may be slow and busy; waits end as soon as their condition holds.
START_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0


class DaemonFailure(AssertionError):
    pass


def wait_until(predicate, timeout, interval=0.02):
    """Polls until predicate() is true or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class DaemonProcess:
    """One process of a program under test, started as often as start() is called."""

    def __init__(self, program=None, args=(), name=None, stdin_pipe=False):
        """args: the arguments of every start; stdin_pipe: standard input is a pipe that end_input()
        closes (the test servers end then)."""
        self.executable = program
        self.args = list(args)
        self.name = name or os.path.basename(program or "daemon")
        self.stdin_pipe = stdin_pipe
        self.workdir = tempfile.mkdtemp(prefix="%s_e2e_" % self.name)
        self.process = None
        self.started_at = None
        self.runs = 0                      # processes started so far; names their output files

    # ---- life cycle

    def program(self):
        """The executable, looked up at each start."""
        return self.executable

    def start(self):
        self.runs += 1
        with open(self.stdout_path(), "wb") as out, open(self.stderr_path(), "wb") as err:
            self.process = subprocess.Popen([self.program()] + self.args,
                                            stdin=subprocess.PIPE if self.stdin_pipe else subprocess.DEVNULL,
                                            stdout=out, stderr=err)
        self.started_at = time.monotonic()
        return self

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Kills the process when it still runs and removes its files; fails when a sanitizer reported."""
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            if self.process.stdin:
                self.process.stdin.close()
        report = self.sanitizer_report()
        shutil.rmtree(self.workdir, ignore_errors=True)
        if report:
            raise DaemonFailure("%s sanitizer report:\n%s" % (self.name, report))

    def signal(self, signum):
        self.process.send_signal(signum)

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DaemonFailure("%s did not end within %.0f s\n%s" % (self.name, timeout, self.output()))

    def terminate(self, timeout=EXIT_TIMEOUT):
        """SIGTERM; the exit code."""
        self.signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def end_input(self, timeout=EXIT_TIMEOUT):
        """Closes standard input and waits for the end; the exit code, -9 when it had to be killed."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return -9

    def check_running(self):
        if self.process.poll() is not None:
            raise DaemonFailure("%s ended with %s\n%s" % (self.name, self.process.returncode, self.output()))

    # ---- output

    def stdout_path(self, run=None):
        return os.path.join(self.workdir, "stdout.%d" % (run or self.runs))

    def stderr_path(self, run=None):
        return os.path.join(self.workdir, "stderr.%d" % (run or self.runs))

    def stdout(self):
        return _read(self.stdout_path())

    def stderr(self):
        return _read(self.stderr_path())

    def output(self):
        return "--- stdout:\n%s\n--- stderr:\n%s" % (self.stdout()[-6000:], self.stderr()[-6000:])

    def all_output(self):
        """Standard output and error of every run so far."""
        texts = []
        for run in range(1, self.runs + 1):
            texts.append(_read(self.stdout_path(run)))
            texts.append(_read(self.stderr_path(run)))
        return "\n".join(texts)

    def sanitizer_report(self):
        """The sanitizer's report in any run's standard error so far, or ""."""
        for run in range(1, self.runs + 1):
            text = _read(self.stderr_path(run))
            for marker in SANITIZER_MARKERS:
                if marker in text:
                    return text[max(0, text.index(marker) - 200):][:8000]
        return ""

    def wait_for_log(self, text, timeout=START_TIMEOUT, stream="stdout"):
        """Until the text appears in the stream of the current run; fails otherwise."""
        read = self.stdout if stream == "stdout" else self.stderr
        if not wait_until(lambda: text in read(), timeout):
            raise DaemonFailure("%r not logged by %s within %.0f s\n%s" % (text, self.name, timeout, self.output()))

    def wait_for_line(self, prefix, timeout=START_TIMEOUT):
        """The first complete line of standard output that starts with the prefix, once it is there; fails
        when the process ends or the time is up first."""
        def line():
            self.check_running()
            return next((l for l in self.stdout().split("\n")[:-1] if l.startswith(prefix)), None)
        found = wait_until(line, timeout, 0.01)
        if found is None:
            raise DaemonFailure("%s printed no line %r within %.0f s\n%s" % (self.name, prefix, timeout, self.output()))
        return found


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""
