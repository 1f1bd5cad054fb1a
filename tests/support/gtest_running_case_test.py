#!/usr/bin/python3
"""The harness that names the case which hangs or ends a test program (gtest_running_case.cpp), as
ctest shows it. A probe program (running_case_probe.cpp) is registered in a throw-away directory by
the script that registers every test program (cmake/RukGTestShards.cmake), once for each way a case
can end it, its cases picked by GTEST_FILTER; a ctest of its own runs each registration as
`make test` does, all at once, and its output is read.

    gtest_running_case_test.py --probe PROGRAM --ctest CTEST --shards-script RukGTestShards.cmake
                               [--sanitizers]

--sanitizers: the probe is built with AddressSanitizer, so that a report and a leak can be shown too.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# A hung case is killed at this timeout, which the registration also hands to the program: RUNNING
# lines come at 2 and 3 s, before ctest kills the program.
HANG_TIMEOUT = 4
# for a case that hangs after one that ran past the first RUNNING line, and for one that hangs in a
# program that was slow to start: lines at 6, 9, 10.5 and 11.25 s, the case before ending at 7.5 s
# (running_case_probe.cpp), a second and a half from either line
LATE_HANG_TIMEOUT = 12
# how long the program of the slow start takes before it runs at all: its first line is due 2 s later
SLOW_START = 4
# A line due this close to the kill may be missing: a loaded machine can hold the program up past it,
# and ctest kills on time. Every line due earlier must be there.
KILL_LEEWAY_MS = 2000
# for the programs that end by themselves: far beyond what they take on any machine
TIMEOUT = 60
# how long one ctest may take before this test gives up on it: no ctest above takes half as long
CTEST_TIMEOUT = 45

MARKER = re.compile(r"\[ *(ABORTED|CRASHED|RUNNING|LEAKED) *\]")
RUNNING = re.compile(r"\[ RUNNING  \] (?P<case>\S+), for (?P<case_s>\d+) s; (?P<at_s>\d+) s of the program's "
                     r"(?P<timeout_s>\d+) s have passed$")


def probe_cases(*names):
    return ":".join("RunningCaseProbe." + name for name in names)


# name: of the registration; cases: the probe's; timeout: the shard's; sanitizers: whether it needs
# them; verdict: ctest's on the shard; shown: what else the output shows, in this order; lines: the
# harness's lines after what is shown, each pattern standing for one line or more, in this order, and
# no other such line; running: the RUNNING lines the harness promises instead, in order, each as the
# millisecond of the program's time it is due at and the case it names; emulator: what ctest starts
# the probe through.
# A passing shard's output is shown only by a verbose ctest; a failing one's as `make test` shows it.
Scenario = collections.namedtuple("Scenario", "name cases timeout sanitizers verdict shown lines running emulator",
                                  defaults=([], []))

# a wrapper that takes its time, then becomes the probe: the same process, which ctest has been timing
# since it started the wrapper, as a program that loads slowly on a busy machine
SLOW_STARTER = ["/bin/sh", "-c", 'sleep %d && exec "$0" "$@"' % SLOW_START]

SCENARIOS = [
    Scenario("Passes", probe_cases("Passes", "PassesAgain"), TIMEOUT, False,
             r"Passed", [r"\[  PASSED  \] 2 tests\."], []),
    Scenario("FailsAnExpectation", probe_cases("Passes", "FailsAnExpectation", "PassesAgain"), TIMEOUT, False,
             r"\*\*\*Failed", [r"\[  FAILED  \] RunningCaseProbe\.FailsAnExpectation "], []),
    Scenario("Hangs", probe_cases("Passes", "Hangs", "PassesAgain"), HANG_TIMEOUT, False,
             r"\*\*\*Timeout", [], [], [(2000, "Hangs"), (3000, "Hangs")]),
    # the first line names the case that ran then, the later ones the case that hung
    Scenario("HangsAfterALateCase", probe_cases("Passes", "PassesLate", "Hangs", "PassesAgain"), LATE_HANG_TIMEOUT,
             False, r"\*\*\*Timeout", [], [],
             [(6000, "PassesLate"), (9000, "Hangs"), (10500, "Hangs"), (11250, "Hangs")]),
    # the lines count from the start of the process, as ctest does, not from when the program got going
    Scenario("HangsAfterASlowStart", probe_cases("Passes", "Hangs", "PassesAgain"), LATE_HANG_TIMEOUT, False,
             r"\*\*\*Timeout", [], [], [(6000, "Hangs"), (9000, "Hangs"), (10500, "Hangs"), (11250, "Hangs")],
             SLOW_STARTER),
    Scenario("Aborts", probe_cases("Passes", "Aborts", "PassesAgain"), TIMEOUT, False,
             r"Subprocess aborted", [],
             [r"\[ CRASHED  \] RunningCaseProbe\.Aborts: signal 6 ended the program while this case ran$"]),
    # after the last case of a suite: the case that ran before is not to blame
    Scenario("AbortsInSuiteTeardown", probe_cases("Passes") + ":RunningCaseProbeTeardown.Passes", TIMEOUT,
             False, r"Subprocess aborted", [],
             [r"\[ CRASHED  \] \(no case running\): signal 6 ended the program while this case ran$"]),
    Scenario("ReadsFreedMemory", probe_cases("Passes", "ReadsFreedMemory", "PassesAgain"), TIMEOUT, True,
             r"\*\*\*Failed", [r"ERROR: AddressSanitizer: heap-use-after-free"],
             [r"\[ ABORTED  \] RunningCaseProbe\.ReadsFreedMemory: the report above ended the program "
              r"while this case ran$"]),
    Scenario("Leaks", probe_cases("Passes", "Leaks", "PassesAgain"), TIMEOUT, True,
             r"\*\*\*Failed", [r"ERROR: LeakSanitizer: detected memory leaks"],
             [r"\[  LEAKED  \] the report above came after the last case: the cases run again, each "
              r"followed by a leak check$",
              r"\[  LEAKED  \] RunningCaseProbe\.Leaks left memory behind that nothing refers to \(the "
              r"report above\)$"]),
]


def cmake_text(text):
    return "[==[" + text + "]==]"


def register(directory, scenario):
    """Writes the CTestTestfile that registers the probe as the scenario's name, as RukTesting.cmake
    registers a test program: one shard, the cases of which are those named."""
    os.mkdir(directory)
    with open(os.path.join(directory, "CTestTestfile.cmake"), "w") as testfile:
        testfile.write(
            "set(PROGRAM %s)\n" % cmake_text(ARGS.probe)
            + "set(PREFIX %s)\n" % cmake_text(scenario.name)
            + "set(LIST_FILE %s)\n" % cmake_text(os.path.join(directory, "cases.cmake"))
            + "set(EMULATOR %s)\n" % cmake_text(";".join(scenario.emulator))
            # the sanitizers' options come from this test's environment, which ctest hands on
            + "set(ENVIRONMENT %s)\n" % cmake_text("GTEST_FILTER=" + scenario.cases)
            + "set(TIMEOUT %d)\n" % scenario.timeout
            # small enough for a shard to hold every case of the probe
            + "set(CASE_MS 100)\n"
            + "set(WORKING_DIRECTORY %s)\n" % cmake_text(directory)
            + "include(%s)\n" % cmake_text(ARGS.shards_script))


def start_ctest(directory, verbose):
    command = [ARGS.ctest, "--test-dir", directory, "--no-tests=error"]
    command += ["--verbose"] if verbose else ["--output-on-failure"]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)


def harness_lines(output):
    """The harness's lines, from their marker on (a verbose ctest puts the test's number before)."""
    lines = []
    for line in output.splitlines():
        found = MARKER.search(line)
        if found:
            lines.append(line[found.start():])
    return lines


class RunningCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="gtest_running_case_")
        cls.scenarios = [s for s in SCENARIOS if ARGS.sanitizers or not s.sanitizers]
        ctests = {}
        for scenario in cls.scenarios:
            directory = os.path.join(cls.tmp.name, scenario.name)
            register(directory, scenario)
            ctests[scenario.name] = start_ctest(directory, verbose=scenario.verdict == "Passed")
        cls.outputs = {}
        for name, ctest in ctests.items():
            try:
                output, _ = ctest.communicate(timeout=CTEST_TIMEOUT)
            except subprocess.TimeoutExpired:
                ctest.kill()
                output, _ = ctest.communicate()
            cls.outputs[name] = output.decode(errors="replace")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_scenarios(self):
        for scenario in self.scenarios:
            with self.subTest(scenario.name):
                self.check(scenario, self.outputs[scenario.name])

    def check(self, scenario, output):
        status = re.search(r"Test +#1: %s\.1of1 \.+ *(.*)$" % re.escape(scenario.name), output, re.MULTILINE)
        self.assertIsNotNone(status, "ctest ran no shard of the probe:\n" + output)
        self.assertRegex(status.group(1), "^" + scenario.verdict, output)
        at = 0
        for text in scenario.shown:
            found = re.compile(text).search(output, at)
            self.assertIsNotNone(found, "no %r in the output, in this order:\n%s" % (text, output))
            at = found.end()
        lines = harness_lines(output[at:])
        self.assertEqual(lines, harness_lines(output), "a harness line before the report:\n" + output)
        if scenario.running:
            self.check_running(scenario, lines, output)
        else:
            self.check_runs(scenario.lines, lines, output)

    def check_runs(self, patterns, lines, output):
        """Each pattern matches one line or more, in the patterns' order, and every line is matched."""
        index = -1
        for line in lines:
            if index >= 0 and re.match(patterns[index], line):
                continue
            self.assertTrue(index + 1 < len(patterns) and re.match(patterns[index + 1], line),
                            "a line that does not belong here: %r\n%s" % (line, output))
            index += 1
        self.assertEqual(index, len(patterns) - 1, "no line matches %r:\n%s" % (patterns[index + 1:], output))

    def check_running(self, scenario, lines, output):
        """The lines are the RUNNING lines promised, from the first on, each at its time and naming its
        case; none missing but those due within the leeway before the kill. A case named after another
        one started after that one's line."""
        due = [promise for promise in scenario.running if promise[0] <= scenario.timeout * 1000 - KILL_LEEWAY_MS]
        self.assertGreaterEqual(len(lines), len(due), "fewer lines than the %d due well before the kill:\n%s"
                                % (len(due), output))
        self.assertLessEqual(len(lines), len(scenario.running), "more lines than promised:\n" + output)
        found = []
        for line, (at_ms, case) in zip(lines, scenario.running):
            match = RUNNING.match(line)
            self.assertTrue(match and match.group("case") == "RunningCaseProbe." + case
                            and int(match.group("at_s")) == at_ms // 1000
                            and int(match.group("timeout_s")) == scenario.timeout,
                            "not the line due at %d ms, naming %s: %r\n%s" % (at_ms, case, line, output))
            found.append(match)
        for before, line in zip(found, found[1:]):
            if line.group("case") == before.group("case"):
                continue
            # whole seconds, each rounded down
            self.assertLessEqual(int(line.group("case_s")), int(line.group("at_s")) - int(before.group("at_s")) + 1,
                                 "%s runs since before the line that named %s:\n%s"
                                 % (line.group("case"), before.group("case"), output))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probe", required=True)
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--shards-script", required=True)
    parser.add_argument("--sanitizers", action="store_true")
    ARGS = parser.parse_args()
    # the registrations live in another directory
    ARGS.probe = os.path.abspath(ARGS.probe)
    ARGS.shards_script = os.path.abspath(ARGS.shards_script)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
