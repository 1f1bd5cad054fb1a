#!/usr/bin/python3
"""omblar's command line as a user meets it: exit codes, messages and the usage text.

    omblar_cmdline_test.py            runs every case
"""
import os
import subprocess
import tempfile
import unittest

from omblar_daemon import OMBLAR, STORE_FILE

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN_USAGE = os.path.join(HERE, "omblar_usage.txt")
TIMEOUT = 20

# name, arguments ({data} is a fresh data directory), exit code, message before the usage text
# (None: the usage text alone), whether the usage text is shown.
CASES = [
    ("no_option_shows_usage", [], 0, None, True),
    ("stray_argument_shows_usage", ["--sqlitedir", "{data}", "stray"], 0, None, True),
    ("stray_argument_first_shows_usage", ["stray", "--loglevel", "5"], 0, None, True),
    ("help", ["--help"], 0, None, True),
    ("help_short", ["-h"], 0, None, True),
    ("help_among_options", ["--sqlitedir", "{data}", "--help"], 0, None, True),
    ("unknown_long_option", ["--sqlitedir", "{data}", "--bogus"], 1, "Unknown Option 'bogus'\n", True),
    ("unknown_short_option", ["-x"], 1, "Unknown Option 'x'\n", True),
    ("missing_argument", ["--sqlitedir", "{data}", "--loglevel"], 1,
     "Option 'loglevel' requires an argument\n", True),
    ("miele_last_needs_a_value", ["--sqlitedir", "{data}", "--miele"], 1,
     "Option 'miele' requires an argument\n", True),
    ("argument_to_flag", ["--sqlitedir", "{data}", "--noauto=yes"], 1,
     "Option 'noauto' does not expect an argument\n", True),
    ("help_with_value", ["--help=1"], 1, "Option 'help' does not expect an argument\n", True),
    ("kvuid_that_does_not_parse", ["--sqlitedir", "{data}", "--kvuid", "not-an-id"], 1,
     "Option 'kvuid' is no valid kVUID: 'not-an-id'\n", True),
]


def run_omblar(args, cwd):
    # argv[0] is "omblar", as when started from the PATH, so the synopsis reads the same everywhere
    done = subprocess.run(["omblar"] + args, executable=OMBLAR, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="omblar_cmdline_")
        self.data_dir = os.path.join(self.tmp.name, "data")
        os.mkdir(self.data_dir)
        with open(GOLDEN_USAGE) as golden:
            self.usage = golden.read()

    def tearDown(self):
        self.tmp.cleanup()

    def test_cases(self):
        for name, args, code, message, usage in CASES:
            with self.subTest(name):
                args = [a.replace("{data}", self.data_dir) for a in args]
                exit_code, out, err = run_omblar(args, self.tmp.name)
                self.assertEqual(exit_code, code, err)
                self.assertEqual(out, "", "nothing is logged before the options are applied")
                expected = (message or "") + (self.usage if usage else "")
                self.assertEqual(err, expected)
                # the daemon ended before it configured anything: no store anywhere
                self.assertEqual(os.listdir(self.data_dir), [])
                self.assertFalse(os.path.exists(os.path.join(self.tmp.name, STORE_FILE)))


if __name__ == "__main__":
    unittest.main()
