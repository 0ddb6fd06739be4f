#!/usr/bin/env python3
"""Black-box tests of what quorbel-cluster and quorbel-part say and refuse before any part runs,
and of what the driver says after the parts, compared with one quorbel run.

Usage: commands_test.py QUORBEL_CLUSTER QUORBEL [unittest arguments]

quorbel-part's own command line needs no engine. The driver's cases run on this machine alone
(GNU parallel with --hosts :), and are skipped where parallel is not installed.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

CLUSTER = QUORBEL = PART = None  # set from the command line
CTRL_Z_NOTICE = b"quorbel: the input ended at a Ctrl-Z (0x1A) at byte "


def numbered_lines(count, tag):
    return b"".join(b"%s line %d, %s\r\n" % (tag, i, b"x" * (i % 31)) for i in range(count))


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorbel_commands_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # The nodes find quorbel-part on their PATH, as the driver's own machine does.
        self.environment = dict(os.environ, PATH=os.path.dirname(PART) + ":" + os.environ.get("PATH", ""))

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_in_folder(self, command, **options):
        options.setdefault("capture_output", True)
        options.setdefault("env", self.environment)
        return subprocess.run(command, cwd=self.folder, timeout=120, **options)


class PartCommandLineTest(CommandTest):
    def test_version_is_the_drivers(self):
        part = self.run_in_folder([PART, "--version"])
        driver = self.run_in_folder([CLUSTER, "--version"])
        self.assertEqual(part.returncode, 0)
        self.assertRegex(part.stdout, rb"^quorbel-part \d+\.\d+\.\d+\n$")
        # The check a user makes on every node: the same version as the driver's.
        self.assertEqual(part.stdout.split()[1], driver.stdout.split()[1])

    def test_work_arguments_are_checked_before_any_work(self):
        self.write("input.txt", numbered_lines(5000, b"in"))
        run = self.path("run")
        os.mkdir(run, 0o700)
        with open(os.path.join(run, "plan"), "wb") as plan:
            subprocess.run([PART, "plan", self.path("input.txt"), "4"], stdout=plan, check=True, timeout=60)
        with open(os.path.join(run, "plan"), "rb") as f:
            parts = int(next(line for line in f.read().split(b"\n") if line.startswith(b"parts ")).split()[1])
        cases = [
            # arguments, what the message says
            (["place", "--run-hex", "zz", "--parts", "1-2"], b"zz is not hexadecimal"),
            (["digest", "--run-hex", "2f7", "--parts", "1-2"], b"2f7 is not hexadecimal"),
            (["digest", "--run", run, "--parts", "1-4294967295"],
             b"part 4294967295 is out of range: the plan of %s has parts 1 to %d" % (run.encode(), parts)),
            (["size", "--run", run, "--parts", "2-5"], b"part 5 is out of range"),
            (["place", "--run", run, "--part", "0"], b"part 0 is out of range"),
            (["digest", "--run", run, "--parts", "3-1"], b"--parts takes FIRST-LAST, not 3-1"),
            (["digest", "--run", run, "--part", "x"], b"--part takes a part's index, not x"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                # Far less memory than an index per part of the range would take.
                limit = 512 << 20
                result = self.run_in_folder(
                    [PART, *arguments],
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith(b"quorbel-part: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(sorted(os.listdir(run)), ["plan"], "work was done")


@unittest.skipIf(shutil.which("parallel") is None, "the driver's cases need GNU parallel")
class DriverTest(CommandTest):
    def test_standard_output_that_is_the_input_is_refused(self):
        data = numbered_lines(20000, b"in")
        cases = [
            # shell command ($C the driver), run in the folder
            '"$C" --hosts : --parts 2 in.txt >> in.txt',
            '"$C" --hosts : --parts 2 in.txt 1<> in.txt',
            '"$C" --hosts : --parts 2 link.txt >> in.txt',
        ]
        for script in cases:
            with self.subTest(script):
                self.write("in.txt", data)
                if not os.path.lexists(self.path("link.txt")):
                    os.symlink("in.txt", self.path("link.txt"))
                result = self.run_in_folder(["sh", "-c", script], env=dict(self.environment, C=CLUSTER))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b": input file is output file", result.stderr)
                with open(self.path("in.txt"), "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(sorted(os.listdir(self.folder)), ["in.txt", "link.txt"],
                                 "the refused run left something behind")

    def test_a_ctrl_z_notice_comes_once_before_the_totals(self):
        data = numbered_lines(20000, b"a") + b"cut here\x1a" + numbered_lines(20000, b"b")
        path = self.write("input.txt", data)
        alone = subprocess.run([QUORBEL, path], capture_output=True, timeout=120)
        notice = alone.stderr[alone.stderr.index(CTRL_Z_NOTICE):]
        self.assertIn(b"after it were not read", notice)
        for output in (None, "out.csv"):
            with self.subTest(output=output):
                arguments = [CLUSTER, "--hosts", ":", "--parts", "4", "input.txt"]
                if output:
                    arguments[1:1] = ["--output", output]
                result = self.run_in_folder(arguments)
                self.assertEqual(result.returncode, 0, result.stderr[-500:])
                if output:
                    with open(self.path(output), "rb") as f:
                        self.assertEqual(f.read(), alone.stdout)
                else:
                    self.assertEqual(result.stdout, alone.stdout)
                # The driver's last lines are one run's: the notice, once, then the totals.
                self.assertTrue(result.stderr.endswith(notice), result.stderr[-400:])
                self.assertEqual(result.stderr.count(CTRL_Z_NOTICE), 1)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CLUSTER, QUORBEL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    PART = os.path.join(os.path.dirname(CLUSTER), "quorbel-part")
    del sys.argv[1:3]
    unittest.main()
