#!/usr/bin/env python3
"""Black-box tests of what real clusters need of quorbel-cluster's engines: several jobs on one
host that share its processors, sbatch's options passed through, and job steps inside an existing
Slurm allocation.

Usage: cluster_engine_test.py QUORBEL_CLUSTER QUORBEL ENGINE [--engine FOLDER] [unittest arguments]
  as cluster_test.py, whose engines, fixture and oracle these tests share.
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_test as ct  # noqa: E402
from cluster_test import ClusterTest, Engine, generated_lines, one_run  # noqa: E402


def parallel_hosts(count):
    """The engine's --hosts with COUNT jobs on its one host, and the rest of its arguments."""
    arguments = list(Engine.arguments)
    at = arguments.index("--hosts") + 1
    arguments[at] = f"{count}/{arguments[at]}"
    return arguments


class EngineTest(ClusterTest):
    engines = ("local", "ssh", "slurm")  # the engines a class has something to run on

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if ct.ENGINE not in cls.engines:
            raise unittest.SkipTest(f"for {', '.join(cls.engines)}")


class HostJobsTest(EngineTest):
    """N/HOST: N jobs on the host at once, each told to divide the host's processors by N."""

    # Each job writes its whole command line (the fixture's wrapper passes on only the part), then
    # waits until both jobs of the host have started, so that the test sees them run at once (for
    # 20 seconds at most).
    MEET = """#!/bin/bash
[[ $1 == --version ]] && exec {real} --version
echo "$*" >>{log}
touch {log}.$$
for ((tries = 0; tries < 400; ++tries)); do
    started=({log}.*)
    ((${{#started[@]}} >= 2)) && break
    sleep 0.05
done
exec {real} "$@"
"""

    def install_meeting_part(self):
        log = os.path.join(Engine.folder, "node-runs.log")
        target = os.path.join(Engine.node_bin, "quorbel-part")
        os.remove(target)
        with open(target, "w") as f:
            f.write(self.MEET.format(log=log, real=ct.PART))
        os.chmod(target, 0o755)

    engines = ("local", "ssh")  # parallel's sshlogins

    def test_two_jobs_on_one_host(self):
        path = self.write("input.txt", generated_lines(12000, 80))
        self.install_meeting_part()
        for output in (None, "out.csv"):
            with self.subTest(output=output):
                for name in os.listdir(Engine.folder):
                    if name.startswith("node-runs.log"):
                        os.remove(os.path.join(Engine.folder, name))
                arguments = ["--parts", "4", *(["--output", output] if output else [])]
                result = self.cluster(*parallel_hosts(2), *arguments, "input.txt", engine=False)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                expected = one_run(path)[0]
                if output:
                    with open(os.path.join(self.work, output), "rb") as f:
                        self.assertEqual(f.read(), expected)
                else:
                    self.assertEqual(result.stdout, expected)
                with open(self.runs_log) as f:
                    runs = [line.split() for line in f]
                # Two jobs at once, each sharing the host with the other: half its processors
                # each. Placed, a job takes a range of parts in order; streamed out, the parts go
                # one a job, in order, so that the merge follows them as they end.
                spans = ["1-2", "3-4"] if output else ["1-1", "2-2", "3-3", "4-4"]
                self.assertEqual(sorted(run[run.index("--parts") + 1] for run in runs), spans)
                self.assertTrue(all(run[-2:] == ["--share", "2"] for run in runs), runs)
                starts = [name for name in os.listdir(Engine.folder) if name.startswith("node-runs.log.")]
                self.assertEqual(len(starts), len(spans), "the jobs did not all start")


class NodeVersionTest(EngineTest):
    """Every node runs the driver's quorbel-part: a node with another version is named, and no
    part runs."""

    LOGGED = 'echo "$WORK $INDEX" >>"$LOG"\n"$REAL" "$@"\n'

    def test_a_node_with_another_version(self):
        self.write("input.txt", generated_lines(6000, 81))
        Engine.install_node_part(self.LOGGED, version="0.0.9")
        for arguments in ([], ["--output", "out.csv"]):
            with self.subTest(arguments=arguments):
                result = self.cluster("--parts", "2", "--retries", "0", *arguments, "input.txt")
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stderr, rb"quorbel-part on (this machine|\S+) is 0\.0\.9, not \d+\.\d+\.\d+")
                self.assertEqual(self.node_runs(), 0, "a part ran")
                self.assertEqual(os.listdir(self.work), ["input.txt"], "something was made")
                if ct.ENGINE != "slurm":  # the array's nodes are known only as its tasks run
                    self.assertEqual(result.returncode, 2, result.stderr)


class SlurmOptionTest(EngineTest):
    """sbatch's options for the account, time limit, memory and QOS that sites require, and job
    steps inside an allocation that exists already."""

    MARKED = 'echo "$WORK $INDEX ${QUORBEL_TEST_MARK:-unmarked}" >>"$LOG"\n"$REAL" "$@"\n'

    engines = ("slurm",)

    def test_sbatch_options_pass_through(self):
        path = self.write("input.txt", generated_lines(6000, 82))
        Engine.install_node_part(self.MARKED)
        self.assertEqualsOneRun(path, "--parts", "2", "--sbatch-option=--time=10",
                                "--sbatch-option", "--export=ALL,QUORBEL_TEST_MARK=passed",
                                output="out.csv")
        with open(self.runs_log) as f:
            self.assertEqual({line.split()[-1] for line in f}, {"passed"})
        result = self.cluster("--parts", "2", "--sbatch-option=--no-such-option", "input.txt")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"sbatch could not submit the parts", result.stderr)
        self.assertIn(b"no-such-option", result.stderr)

    def test_steps_inside_an_allocation(self):
        path = self.write("input.txt", generated_lines(12000, 83))
        Engine.install_node_part(self.MARKED)
        # An sbatch that says it was called: inside an allocation nothing is queued.
        called = os.path.join(Engine.folder, "sbatch-called")
        sbatch = os.path.join(Engine.node_bin, "sbatch")
        with open(sbatch, "w") as f:
            f.write(f"#!/bin/bash\ntouch {called}\nexit 1\n")
        os.chmod(sbatch, 0o755)
        self.addCleanup(os.remove, sbatch)
        salloc = shutil.which("salloc", path=Engine.environment["PATH"])
        for output in (None, "out.csv"):
            with self.subTest(output=output):
                arguments = ["--parts", "3", *(["--output", output] if output else [])]
                with open(os.path.join(Engine.folder, "records"), "wb") as records:
                    result = subprocess.run(
                        [salloc, "--nodes=1", "--job-name=quorbel-test", ct.CLUSTER, "--slurm",
                         *arguments, "input.txt"],
                        cwd=self.work, env=Engine.environment, stdout=records,
                        stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertFalse(os.path.exists(called), "sbatch was called")
                expected, totals = one_run(path)
                with open(os.path.join(self.work, output) if output
                          else os.path.join(Engine.folder, "records"), "rb") as f:
                    self.assertEqual(f.read(), expected)
                self.assertIn(totals, result.stderr)
                with open(self.runs_log) as f:
                    self.assertEqual(sorted(line.split()[1] for line in f), ["1", "2", "3"])
                os.remove(self.runs_log)


class OffsetsTest(EngineTest):
    """The driver is the one owner of the parts' offsets: a job that places a part after other
    jobs' parts waits for the offset the driver publishes, never counts another job's parts, and
    decides nothing from a lock (a shared file system may keep locks to each node)."""

    local_only = "the part program alone, on a run folder made by hand"

    def test_a_job_places_its_part_where_the_offsets_say(self):
        data = generated_lines(10000, 84)
        path = self.write("input.txt", data)
        run = os.path.join(self.work, "run")
        os.mkdir(run, 0o700)
        plan = subprocess.run([ct.PART, "plan", path, "2"], capture_output=True, check=True).stdout
        out = os.path.join(self.work, "out.csv")
        partial = out + ".partial"
        with open(partial, "wb"):
            pass
        for name, text in (("plan", plan), ("input", os.fsencode(path)), ("output", os.fsencode(out)),
                           ("partial", os.fsencode(partial)),
                           ("partial-inode", b"%d\n" % os.stat(partial).st_ino)):
            with open(os.path.join(run, name), "wb") as f:
                f.write(text)
        # No driver, no lock: the job waits for the offset of its part, and counts nothing of part 1.
        job = subprocess.Popen([ct.PART, "place", "--run", run, "--part", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            job.wait(timeout=4)
        except subprocess.TimeoutExpired:
            pass
        self.assertIsNone(job.returncode, job.stderr.read() if job.returncode is not None else b"")
        self.assertFalse(os.path.exists(os.path.join(run, "part-000001.size")), "job 2 counted part 1")
        # Part 1 counted by its own job, the offsets published as the driver does: job 2 places.
        subprocess.run([ct.PART, "size", "--run", run, "--part", "1"], check=True, capture_output=True)
        subprocess.run([ct.PART, "offsets", run], check=True, capture_output=True)
        _, stderr = job.communicate(timeout=60)
        self.assertEqual(job.returncode, 0, stderr)
        subprocess.run([ct.PART, "place", "--run", run, "--part", "1"], check=True, capture_output=True)
        finish = subprocess.run([ct.PART, "finish", run], capture_output=True, timeout=60)
        self.assertEqual(finish.returncode, 0, finish.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), one_run(path)[0])


class LateCountTest(EngineTest):
    """A job that fails before it counts its parts holds no job after it: the driver, the one
    owner of the offsets, counts them itself once they are late, and the run ends naming the
    part instead of waiting for ever."""

    # The job of part 1 ends before it counts anything (the fixture's wrapper runs a job's parts
    # one call each and stops at the first that fails).
    FAIL_FIRST = 'if [[ $WORK == place && $INDEX == 1 ]]; then echo "no room" >&2; exit 9; fi\n"$REAL" "$@"\n'

    def test_a_job_that_fails_before_counting(self):
        path = self.write("input.txt", generated_lines(12000, 85))
        # Two jobs at least: parts 1-2 and 3-4 over parallel, one task a part with Slurm.
        engine = parallel_hosts(2) if ct.ENGINE != "slurm" else list(Engine.arguments)
        arguments = [*engine, "--parts", "4", "--output", "out.csv", "input.txt"]
        Engine.install_node_part(self.FAIL_FIRST)
        started = time.monotonic()
        result = self.cluster(*arguments[:-1], "--retries", "0", "input.txt", engine=False, timeout=90)
        self.assertEqual(result.returncode, 1, result.stderr[-2000:])
        self.assertIn(b"part 1 of 4", result.stderr)
        self.assertLess(time.monotonic() - started, 60, "the jobs waited for the driver to go")
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.csv")))
        # The parts placed meanwhile stay placed: a re-run places the others and the output is
        # one run's.
        Engine.install_node_part()
        result = self.cluster(*arguments, engine=False)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        with open(os.path.join(self.work, "out.csv"), "rb") as f:
            self.assertEqual(f.read(), one_run(path)[0])


def own_classes(engine):
    """The test classes of this file with something to run on ENGINE (--classes), for CTest."""
    return [kind for kind in EngineTest.__subclasses__()
            if engine in kind.engines and (engine == "local" or not kind.local_only)]


if __name__ == "__main__":
    if sys.argv[1:2] == ["--classes"] and len(sys.argv) == 3:
        print("\n".join(kind.__name__ for kind in own_classes(sys.argv[2])))
        sys.exit(0)
    sys.exit(ct.main())
