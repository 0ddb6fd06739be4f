#!/usr/bin/env python3
"""Black-box tests of quorbel-cluster on real engines, on loopback only.

Usage: cluster_test.py QUORBEL_CLUSTER QUORBEL ENGINE [--engine FOLDER] [unittest arguments]
       cluster_test.py --up ENGINE FOLDER
       cluster_test.py --down FOLDER
       cluster_test.py --classes ENGINE
  ENGINE  local  GNU parallel on this machine (--hosts :)
          ssh    GNU parallel over ssh to a throwaway sshd on 127.0.0.1
          slurm  a one-node Slurm cluster on 127.0.0.1 (munged, slurmctld, slurmd)

The oracle is one run of the built quorbel on the same file: the driver's standard output (or its
--output file) must equal it byte for byte and its standard error must end with the same totals.
The nodes find quorbel-part in a folder of their PATH that each test fills: the real one, a
wrapper that logs its parts, holds them until the test lets them go, or fails, or nothing. No
quorbel is on their PATH: the nodes need none.

Alone, a run brings the engine up and stops it by PID at its end. For many runs side by side
(CTest runs each test class of each engine as a test of its own), --up brings the engine up once
and leaves it running, its state in FOLDER; each run with --engine FOLDER uses it, with a folder,
a node PATH and an ssh key or Slurm jobs of its own, and ends what it started; --down stops the
engine and whatever still runs under it, by PID. --classes lists the test classes that have
something to run on ENGINE.
"""

import fcntl
import hashlib
import os
import pwd
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engines  # noqa: E402

CLUSTER = QUORBEL = PART = ENGINE = None  # set from the command line
TOTALS = b"\rFinal lines processed:= "
CTRL_Z_NOTICE = b"quorbel: the input ended at a Ctrl-Z (0x1A) at byte "
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def generated_lines(count, start):
    """COUNT lines of 0-60 printable bytes, ending in LF or CR LF at random; the generator begins
    at START, so each call site gets bytes of its own, the same on every run."""
    rng = random.Random(start)
    pool = bytes(rng.randrange(0x20, 0x7F) for _ in range(1 << 16))
    out = bytearray()
    for _ in range(count):
        start = rng.randrange(len(pool) - 64)
        out += pool[start : start + rng.randrange(61)]
        out += b"\r\n" if rng.random() < 0.5 else b"\n"
    return bytes(out)


# name, file bytes. The driver plans no part below 64 KiB, so it sees each input repeated up to
# a few hundred KiB (enlarged); the part program sees it as it is, cut at every line start.
EDGE_INPUTS = [
    ("empty file", b""),
    ("blank lines only", b"\n\r\n\n\r\n"),
    ("CR LF and CR CR LF at every cut", b"ab\r\ncd\r\r\nef\rgh\r\nij\r\n\r\nkl\r\r\n" * 3),
    ("last line without LF", b"first\r\nsecond\nthird"),
    ("last line of one byte", b"first\r\nx"),
    ("NUL lines", b"\0abc\n\0\r\na\0b\r\nab\0\nplain\n"),
    (
        "lines of 32,763 / 32,764 / 32,765 / 40,000 bytes",
        b"a" * 32763 + b"\r\n" + b"b" * 32764 + b"\n" + b"c" * 32765 + b"\r\n" + b"d" * 40000
        + b"\n" + b"e" * 32763 + b"\r" + b"\n" + b"tail",
    ),
    ("one line longer than every part", b"z" * 200000),
    ("Ctrl-Z first", b"\x1aabc\ndef\n"),
    ("Ctrl-Z inside a line of a middle part", generated_lines(300, 1) + b"ab\x1acd\n" + generated_lines(300, 2)),
    ("Ctrl-Z right after a LF", generated_lines(200, 3) + b"\x1a" + generated_lines(200, 4)),
    ("Ctrl-Z in two parts", generated_lines(100, 5) + b"x\x1a\n" + generated_lines(500, 6) + b"\x1a\n"),
    ("Ctrl-Z as the last byte", generated_lines(100, 7) + b"end\x1a"),
    ("generated lines", generated_lines(5000, 8)),
]
ENLARGED_SIZE = 1 << 20  # room for 16 parts of 64 KiB


def enlarged(data):
    """DATA repeated to at least ENLARGED_SIZE bytes, the bytes after its first Ctrl-Z dropped in
    all but the last copy, so that the Ctrl-Z ends the input in the last part."""
    if not data:
        return data
    copies = -(-ENLARGED_SIZE // len(data))
    head = data.split(b"\x1a")[0]
    return head * (copies - 1) + data


# What each engine needs installed; without it the script reports a skip.
NEEDED = {
    "local": ["parallel"],
    "ssh": ["parallel", "ssh", "sshd", "ssh-keygen", "rsync"],
    "slurm": ["sbatch", "squeue", "scancel", "slurmctld", "slurmd", "munged"],
}


def missing_programs(engine):
    search = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    return [p for p in NEEDED[engine] if shutil.which(p, path=search) is None]


def free_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_quorbel(path, stdout):
    """One quorbel run on the file with standard output to the open file STDOUT; its totals on
    standard error, after the line that says what a Ctrl-Z left unread, if one did."""
    # Files, not pipes: a pipe would wake this process for every progress line (one each ten
    # records) and every 64 KiB of records, seconds for a few hundred megabytes.
    with tempfile.TemporaryFile() as errors:
        subprocess.run([QUORBEL, path], stdout=stdout, stderr=errors, timeout=120, check=True)
        errors.seek(max(0, errors.seek(0, os.SEEK_END) - 4096))
        stderr = errors.read()
    # A Ctrl-Z that left bytes unread is said on the line before the totals: one run's last words.
    totals = stderr.rindex(TOTALS)
    notice = stderr.rfind(CTRL_Z_NOTICE, 0, totals)
    return stderr[notice if notice >= 0 else totals :]


def one_run(path):
    """What one quorbel run gives for the file: standard output, and its totals on standard error."""
    with tempfile.TemporaryFile() as records:
        totals = run_quorbel(path, records)
        records.seek(0)
        return records.read(), totals


def file_state(path):
    status = os.stat(path)
    with open(path, "rb") as f:
        return status.st_ino, status.st_size, status.st_mtime_ns, hashlib.md5(f.read()).digest()


# Runs the test's script as job() once for each part of the job, with WORK and INDEX set and the
# job's arguments for that part alone: WORK --run-hex HEX --parts FIRST-LAST (GNU parallel, one
# job for a host's share) becomes WORK --run-hex HEX --part INDEX for each INDEX in turn, and so
# does WORK --run RUN --list LIST --task N (Slurm), whose parts are line N + 1 of LIST in RUN.
JOB_OF_ARGUMENTS = r"""WORK=$1 INDEX='' RUN='' LIST='' TASK='' FIRST='' LAST=''
arguments=("${@:2}")
for ((i = 0; i + 1 < ${#arguments[@]}; i += 2)); do
    case ${arguments[i]} in
    --part) INDEX=${arguments[i + 1]} ;;
    --parts) FIRST=${arguments[i + 1]%-*} LAST=${arguments[i + 1]#*-} ;;
    --run) RUN=${arguments[i + 1]} ;;
    --run-hex) RUN_HEX=${arguments[i + 1]} ;;
    --list) LIST=${arguments[i + 1]} ;;
    --task) TASK=${arguments[i + 1]} ;;
    esac
done
[[ -n $INDEX || -z $LIST ]] || INDEX=$(sed -n "$((TASK + 1))p" "$RUN/$LIST")
if [[ $INDEX == *-* ]]; then FIRST=${INDEX%-*} LAST=${INDEX#*-}; fi
"""

# A node's part waits in hold until the test opens the gate (Engine.open_gate()), so that the test
# catches a run in the middle without guessing how long a part takes; for a minute at most, so
# that a test that fails first leaves no node waiting for ever.
HOLD = r"""hold() {
    local tries=0
    while [[ ! -e $GATE ]] && ((tries++ < 1200)); do sleep 0.05; done
}
"""

# After the test's script (the body of job()): the job's parts, one call each.
RUN_JOB = r"""}
if [[ -n $FIRST ]]; then
    for ((INDEX = FIRST; INDEX <= LAST; ++INDEX)); do
        if [[ -n $RUN ]]; then
            job "$WORK" --run "$RUN" --part "$INDEX" || exit
        else
            job "$WORK" --run-hex "$RUN_HEX" --part "$INDEX" || exit
        fi
    done
else
    job "$@"
fi
"""

def bring_up(engine):
    """ENGINE ("ssh" or "slurm") up in a folder of its own; its bring-up time is reported."""
    folder = tempfile.mkdtemp(prefix="quorbel_engine_")
    os.chmod(folder, 0o755)  # munged, as munge, reaches its socket in there
    try:
        up = engines.LoopbackSshd(folder) if engine == "ssh" else engines.LoopbackSlurm(folder, cpus=4)
        up.__enter__()
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    line = f"{engine} up in {up.bring_up_seconds:.2f} s\n"
    print("\n" + line, file=sys.stderr)
    # Kept for the CI log, which shows no output of a test that passes.
    if "QUORBEL_TEST_TMP" in os.environ:
        with open(os.path.join(os.environ["QUORBEL_TEST_TMP"], f"bring-up-{engine}.txt"), "w") as f:
            f.write(line)
    return up


def shut_down(engine):
    """Stops ENGINE and whatever runs under it, and removes its folder; what would not stop."""
    left = engine.shut_down()
    shutil.rmtree(os.path.dirname(engine.home), ignore_errors=True)
    return left


def state_file(folder):
    return os.path.join(folder, "state.json")


def engine_up(engine, folder):
    """--up: the engine up for the runs with --engine FOLDER, its state in FOLDER."""
    # An engine that a run cut short (Ctrl-C in CTest) left running goes first.
    if engine_down(folder) != 0:
        return 1
    missing = missing_programs(engine)
    if missing:
        print(f"engine not available: {', '.join(missing)} not installed")
        return 0
    os.makedirs(folder, exist_ok=True)
    bring_up(engine).save(state_file(folder))
    return 0


def engine_down(folder):
    """--down: stops the engine that --up left in FOLDER, if any."""
    if not os.path.exists(state_file(folder)):
        return 0
    left = shut_down(engines.Engine.load(state_file(folder)))
    os.remove(state_file(folder))
    if left:
        print(f"still running after the stop: {left}")
        return 1
    return 0


class Engine:
    """The engine under test and this run's place on it: a folder of its own, with the folder of
    quorbel-part on the nodes' PATH, and the driver's engine arguments and environment."""

    folder = None
    node_bin = None
    arguments = []
    environment = None
    engine = None  # the LoopbackSshd or LoopbackSlurm
    client = None  # this run's client of it, which ends what the run left running
    owned = False  # brought up by this run, and stopped at its end

    @classmethod
    def start(cls, engine_folder=None):
        cls.folder = tempfile.mkdtemp(prefix="quorbel_cluster_")
        os.chmod(cls.folder, 0o755)
        cls.node_bin = os.path.join(cls.folder, "node-bin")
        os.mkdir(cls.node_bin)
        # The nodes run the part program of each test's choice; the driver runs the one beside it.
        node_path = cls.node_bin + ":" + SYSTEM_PATH
        if ENGINE == "local":
            cls.client = engines.Client(cls.folder)
            cls.arguments = ["--hosts", ":"]
        else:
            if engine_folder is None:
                cls.engine, cls.owned = bring_up(ENGINE), True
            else:
                cls.engine = engines.Engine.load(state_file(engine_folder))
            if ENGINE == "ssh":
                # parallel keeps its own files in the client's folder, not in the home folder.
                cls.client = cls.engine.client(cls.folder, remote_path=node_path)
                cls.arguments = ["--hosts", cls.client.sshlogin, "--ssh", cls.client.ssh_command]
            else:
                cls.client = cls.engine.client(cls.folder)
                cls.arguments = ["--slurm"]
        cls.environment = dict(cls.client.env, PATH=node_path)

    @classmethod
    def stop(cls):
        """Ends what the run left running (and the engine, if the run brought it up); returns
        what would not stop."""
        left = cls.client.shut_down() if cls.client else []
        if cls.owned:
            left += shut_down(cls.engine)
        if cls.folder is not None:
            shutil.rmtree(cls.folder, ignore_errors=True)
        return left

    @classmethod
    def install_node_part(cls, script=None, version=None):
        """The nodes' quorbel-part: the built one, or a bash SCRIPT that may run it as
        "$REAL" "$@", and finds the job's work in $WORK and its part index in $INDEX, run for
        each part of a job in turn (so it must not exec). SCRIPT may call hold, which waits
        until open_gate(); the gate is closed here. The driver's --version check is answered
        by the built program, or says VERSION: it is not a part, and SCRIPT never sees it."""
        target = os.path.join(cls.node_bin, "quorbel-part")
        if os.path.lexists(target):
            os.remove(target)
        if os.path.exists(cls.gate()):
            os.remove(cls.gate())
        if script is None:
            os.symlink(PART, target)
        elif script != "missing":
            with open(target, "w") as f:
                answer = f'echo "quorbel-part {version}"; exit 0' if version else 'exec "$REAL" --version'
                f.write(f"#!/bin/bash\nREAL={PART}\nLOG={cls.folder}/node-runs.log\nGATE={cls.gate()}\n"
                        f"if [[ $* == --version ]]; then {answer}; fi\n"
                        f"{HOLD}{JOB_OF_ARGUMENTS}job() {{\n{script}{RUN_JOB}")
            os.chmod(target, 0o755)

    @classmethod
    def gate(cls):
        return os.path.join(cls.folder, "gate")

    @classmethod
    def open_gate(cls):
        """Lets the parts held in hold go on."""
        with open(cls.gate(), "w"):
            pass


class ClusterTest(unittest.TestCase):
    local_only = None  # why a class runs on the local engine alone, if it does

    @classmethod
    def setUpClass(cls):
        if cls.local_only and ENGINE != "local":
            raise unittest.SkipTest(cls.local_only)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="run_", dir=Engine.folder)
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        Engine.install_node_part()
        self.runs_log = os.path.join(Engine.folder, "node-runs.log")
        if os.path.exists(self.runs_log):
            os.remove(self.runs_log)

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def cluster(self, *arguments, engine=True, timeout=120, **popen):
        command = [CLUSTER, *(Engine.arguments if engine else []), *arguments]
        return subprocess.run(command, cwd=self.work, env=Engine.environment,
                              stdout=popen.pop("stdout", subprocess.PIPE), stderr=subprocess.PIPE,
                              timeout=timeout, **popen)

    def assertEqualsOneRun(self, path, *arguments, output=None):
        """Runs the driver on PATH; its standard output, or with OUTPUT the file of that name
        (given as --output), must equal one quorbel run's, and nothing but OUTPUT may be left
        beside it."""
        before = file_state(path)
        if output is not None:
            arguments = (*arguments, "--output", output)
            around = set(os.listdir(os.path.dirname(os.path.join(self.work, output)) or self.work))
        # Both outputs go to files outside the test's folder, compared there: megabytes of
        # records through pipes cost this process more than the runs themselves.
        records, expected = os.path.join(Engine.folder, "records"), os.path.join(Engine.folder, "one-run")
        self.addCleanup(lambda: [os.remove(name) for name in (records, expected) if os.path.exists(name)])
        with open(records, "wb") as f:
            result = self.cluster(*arguments, os.path.basename(path), stdout=f)
        with open(expected, "wb") as f:
            totals = run_quorbel(path, f)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        with open(records, "rb") as f:
            result.stdout = f.read()
        if output is not None:
            self.assertEqual(result.stdout, b"")
            records = os.path.join(self.work, output)
            after = set(os.listdir(os.path.dirname(records)))
            kept = {name for name in after if name.endswith(".quorbel-cluster")}  # --keep
            self.assertEqual(after - around - kept - {os.path.basename(records)}, set(),
                             "the run left something beside its output")
        self.assertSameFile(records, expected)
        self.assertTrue(result.stderr.endswith(totals), result.stderr[-300:])
        self.assertEqual(file_state(path), before, "the input changed")
        return result

    def assertSameFile(self, path, expected):
        """The records in PATH are those in EXPECTED, byte for byte."""
        if subprocess.run(["cmp", "-s", "--", path, expected]).returncode == 0:
            return
        # A difference in megabytes of records is no message to read: their start and size.
        with open(path, "rb") as f, open(expected, "rb") as g:
            self.assertEqual(f.read(100000), g.read(100000))
        self.assertEqual(os.path.getsize(path), os.path.getsize(expected))
        self.fail("the records differ beyond their first 100,000 bytes")

    def node_runs(self):
        if not os.path.exists(self.runs_log):
            return 0
        with open(self.runs_log) as f:
            return len(f.readlines())

    def work_folder(self, input_name):
        return os.path.join(self.work, input_name + ".quorbel-cluster")

    def runs_planned(self, input_name):
        """The run folders in the default work folder that hold their plan (renamed into place)."""
        work = self.work_folder(input_name)
        names = os.listdir(work) if os.path.isdir(work) else []
        return [os.path.join(work, name) for name in names
                if re.fullmatch(r"run-[0-9a-f]{16}", name) and os.path.exists(os.path.join(work, name, "plan"))]

    def wait_for_planned_runs(self, input_name, count):
        deadline = time.monotonic() + 20
        while len(self.runs_planned(input_name)) < count:
            self.assertLess(time.monotonic(), deadline, "the runs were not planned")
            time.sleep(0.05)

    def done_parts(self, input_name):
        found = {}
        for folder, _, files in os.walk(self.work_folder(input_name)):
            for name in files:
                if name.endswith(".done"):
                    found[name] = os.stat(os.path.join(folder, name)).st_ino
        return found


class EdgeInputTest(ClusterTest):
    """One test per input of the table, enlarged, each cut in several part counts."""

    def check(self, data):
        data = enlarged(data)
        path = self.write("input.txt", data)
        # A part costs an ssh login (about 0.3 s here), and Slurm starts two or four tasks at a
        # time: one part is the local engine's alone, and Slurm cuts each input once.
        part_counts = {"local": [1, 3, 16], "ssh": [3, 16], "slurm": [7]}[ENGINE]
        for parts in part_counts:
            with self.subTest(parts=parts):
                result = self.assertEqualsOneRun(path, "--parts", str(parts))
                self.assertFalse(os.path.exists(self.work_folder("input.txt")),
                                 "a finished run leaves its work folder")
                if data:
                    self.assertIn(b"Parts done ", result.stderr)
        # Placed by the nodes: the parts after a Ctrl-Z get no place, the one that holds it ends
        # the output.
        parts = part_counts[-1]
        with self.subTest(parts=parts, output=True):
            result = self.assertEqualsOneRun(path, "--parts", str(parts), output="out.csv")
            if data:
                self.assertIn(b"Parts placed ", result.stderr)
            os.remove(os.path.join(self.work, "out.csv"))


for _what, _data in EDGE_INPUTS:
    setattr(EdgeInputTest, "test_" + re.sub(r"\W+", "_", _what.lower()).strip("_"),
            lambda self, data=_data: self.check(data))


class PartProgramTest(ClusterTest):
    """The part program on a plan cut at every line start of each small input of the table, without
    an engine in between: the nodes' records and the merge, and the nodes' counts, the offsets,
    the records they place and the finished output."""

    local_only = "no engine needed"

    def line_starts(self, data):
        """Every line start, or 100 of them spread evenly where there are more (a part costs two
        processes)."""
        starts = [0] + [i + 1 for i, byte in enumerate(data) if byte == 0x0A and i + 1 < len(data)]
        step = -(-len(starts) // 100)
        return starts[::step]

    def plan(self, path, cuts):
        status = os.stat(path)
        lines = ["quorbel-cluster plan 2", "token " + "0123456789abcdef" * 2,
                 f"input {status.st_size} {status.st_ino} {status.st_mtime_ns} {status.st_ctime_ns}",
                 f"parts {len(cuts)}"]
        ends = cuts[1:] + [status.st_size]
        lines += [f"part {k + 1} {start} {end - start}" for k, (start, end) in enumerate(zip(cuts, ends))
                  if end > start]
        return "\n".join(lines) + "\n"

    def test_cut_at_every_line_start(self):
        for what, data in EDGE_INPUTS:
            with self.subTest(input=what):
                path = self.write("input.txt", data)
                run = os.path.join(self.work, "run")
                os.mkdir(run, 0o700)
                with open(os.path.join(run, "plan"), "w") as f:
                    f.write(self.plan(path, self.line_starts(data)))
                with open(os.path.join(run, "input"), "wb") as f:
                    f.write(os.fsencode(path))
                with open(os.path.join(run, "plan")) as f:
                    indices = [line.split()[1] for line in f if line.startswith("part ")]
                out = os.path.join(self.work, "out.csv")
                with open(os.path.join(run, "output"), "wb") as f:
                    f.write(os.fsencode(out))
                with open(os.path.join(run, "partial"), "wb") as f:
                    f.write(os.fsencode(out + ".partial"))
                for work in ("digest", "size"):
                    for index in indices:
                        self.part(work, "--run", run, "--part", index)
                merge = self.part("merge", run)
                merge_totals = self.part("totals", run).stderr
                # The parts up to the first Ctrl-Z, in any order: every part knows its place from
                # the offsets published from the counts of those before it, as a driver does.
                placed = self.part("missing", run, "place").stdout.split()
                self.assertEqual(placed, [index.encode() for index in indices[: len(placed)]])
                self.new_partial(run, out + ".partial")
                self.part("offsets", run)
                for index in reversed(placed):
                    self.part("place", "--run", run, "--part", index)
                finish = self.part("finish", run)
                stdout, totals = one_run(path)
                self.assertEqual(merge.stdout, stdout)
                self.assertEqual(merge_totals, totals)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), stdout)
                self.assertEqual(finish.stderr, totals)
                self.assertFalse(os.path.exists(out + ".partial"))
                # One job for every part, uncounted: each goes where the one before it ended.
                for name in os.listdir(run):
                    if name.endswith((".size", ".placed")):
                        os.remove(os.path.join(run, name))
                self.new_partial(run, out + ".partial")
                if indices:  # an empty file has no part
                    self.part("place", "--run", run, "--parts", f"{indices[0]}-{indices[-1]}")
                self.assertEqual([name for name in os.listdir(run) if name.endswith(".size")], [])
                self.assertEqual(self.part("finish", run).stderr, totals)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), stdout)
                shutil.rmtree(run)
                os.remove(out)

    def new_partial(self, run, partial):
        """An empty output file for the run, as the driver makes it, and its inode recorded."""
        with open(partial, "wb"):
            pass
        with open(os.path.join(run, "partial-inode"), "w") as f:
            f.write(f"{os.stat(partial).st_ino}\n")

    def two_part_run(self, data):
        """A run folder for DATA in two parts, with --output out.csv and its empty partial file:
        the input's path, the run folder and OUT."""
        path = self.write("input.txt", data)
        run = os.path.join(self.work, "run")
        os.mkdir(run, 0o700)
        with open(os.path.join(run, "plan"), "w") as f:
            f.write(self.plan(path, [0, data.index(b"\n", len(data) // 2) + 1]))
        out = os.path.join(self.work, "out.csv")
        for name, text in (("input", path), ("output", out), ("partial", out + ".partial")):
            with open(os.path.join(run, name), "wb") as f:
                f.write(os.fsencode(text))
        self.new_partial(run, out + ".partial")
        return path, run, out

    def cut_of(self, run):
        """Where part 2 of a two-part run begins."""
        with open(os.path.join(run, "plan")) as f:
            return [int(line.split()[2]) for line in f if line.startswith("part 2 ")][0]

    def test_finish_refuses_an_output_cut_or_grown_under_the_run(self):
        _, run, out = self.two_part_run(generated_lines(2000, 47))
        self.part("place", "--run", run, "--parts", "1-2")
        with open(out + ".partial", "rb") as f:
            placed = f.read()
        for what, tampered in (("cut", placed[:-1]), ("grown", placed + b"x"), ("cut to nothing", b"")):
            with self.subTest(what):
                with open(out + ".partial", "r+b") as f:
                    f.truncate(0)
                    f.write(tampered)
                finish = subprocess.run([PART, "finish", run], capture_output=True, timeout=60)
                self.assertEqual(finish.returncode, 1)
                self.assertIn(b"has changed or gone while the parts were placed in it", finish.stderr)
                self.assertFalse(os.path.exists(out))
        # Replaced by another file under the same name, the output is not the run's either.
        with open(out + ".partial.new", "wb") as f:
            f.write(placed)
        os.replace(out + ".partial.new", out + ".partial")
        finish = subprocess.run([PART, "finish", run], capture_output=True, timeout=60)
        self.assertEqual(finish.returncode, 1)
        self.assertFalse(os.path.exists(out))

    def test_a_node_refuses_an_input_changed_since_the_plan(self):
        # Each change leaves some of size, inode and modification time as planned; the status
        # change time, which no one can set back, moves with every one of them.
        def other_bytes_same_times(path, status):
            with open(path, "r+b") as f:
                f.write(b"CHNGD")
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        def appended_then_cut(path, status):
            with open(path, "ab") as f:
                f.write(b"more\n")
            os.truncate(path, status.st_size)
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        for what, change in (("other bytes, the same times", other_bytes_same_times),
                             ("appended, cut back, the same times", appended_then_cut)):
            with self.subTest(what):
                path, run, out = self.two_part_run(generated_lines(2000, 49))
                status = os.stat(path)
                time.sleep(0.01)  # a change time that the clock can tell apart
                change(path, status)
                self.assertEqual(os.stat(path).st_mtime_ns, status.st_mtime_ns)
                self.assertEqual(os.stat(path).st_size, status.st_size)
                for work in ("size", "place", "digest"):
                    result = subprocess.run([PART, work, "--run", run, "--part", "1"],
                                            capture_output=True, timeout=60)
                    self.assertNotEqual(result.returncode, 0, work)
                    self.assertIn(b"has changed since the run was planned", result.stderr)
                self.assertEqual(sorted(name for name in os.listdir(run) if name.startswith("part-")
                                        and not name.endswith(".error")), [])
                shutil.rmtree(run)
                os.remove(out + ".partial")

    def test_progress_counts_the_parts_under_way(self):
        data = generated_lines(3000, 46)
        path = self.write("input.txt", data)
        run = os.path.join(self.work, "run")
        os.mkdir(run, 0o700)
        # Three parts: the counts are for the first two (the last part's places nothing after it).
        cuts = [0, data.index(b"\n", len(data) // 3) + 1, data.index(b"\n", 2 * len(data) // 3) + 1]
        with open(os.path.join(run, "plan"), "w") as f:
            f.write(self.plan(path, cuts))
        with open(os.path.join(run, "input"), "wb") as f:
            f.write(os.fsencode(path))
        token = "0123456789abcdef" * 2
        self.part("size", "--run", run, "--part", "1")
        counted = int(self.part("range", path, "0", str(cuts[1]), "--size").stdout.split()[0])
        # Part 2 is under way: its node has come this far; a note of another run counts nothing.
        for note, expected in ((f"{token} 77 1234", (77, 1234)), ("f" * 32 + " 77 1234", (0, 0))):
            with self.subTest(note=note):
                with open(os.path.join(run, "part-000002.progress"), "w") as f:
                    f.write(f"quorbel-cluster progress 1\n{note}\n")
                line = self.part("progress", run, "size").stdout.split()
                self.assertEqual(line, [str(n).encode() for n in (
                    1, 2, 3, counted + expected[0], cuts[1] + expected[1], cuts[2])])

    def part(self, *arguments):
        done = subprocess.run([PART, *arguments], env=Engine.environment, capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, (arguments, done.stderr))
        return done


class EqualsOneRunTest(ClusterTest):
    def test_a_few_hundred_megabytes(self):
        # 1 MiB of generated lines, each copy in another order of its lines, up to ~200 MB.
        lines = generated_lines(40000, 9).splitlines(keepends=True)
        rng = random.Random(10)
        path = os.path.join(self.work, "big.txt")
        with open(path, "wb") as f:
            while f.tell() < 200_000_000:
                rng.shuffle(lines)
                f.write(b"".join(lines))
        self.assertEqualsOneRun(path, "--parts", "8")

    def test_default_part_count_and_a_relative_path_in_a_sub_folder(self):
        os.mkdir(os.path.join(self.work, "in"))
        path = self.write("in/words.txt", generated_lines(3000, 11))
        result = self.cluster("in/words.txt")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(result.stdout, one_run(path)[0])
        self.assertIn(b"Parts done 1/1", result.stderr)

    def test_work_folder_of_ones_own(self):
        path = self.write("input.txt", generated_lines(10000, 12))
        work = os.path.join(self.work, "elsewhere")
        result = self.cluster("--work", work, "--keep", "--parts", "4", "input.txt")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(result.stdout, one_run(path)[0])
        kept = [name for _, _, files in os.walk(work) for name in files if name.endswith(".csv")]
        self.assertEqual(len(kept), 4)
        self.assertFalse(os.path.exists(self.work_folder("input.txt")))


class FailureTest(ClusterTest):
    def test_a_failing_part_is_retried_then_named(self):
        # The second of four parts fails on its node.
        data = generated_lines(3500, 13)
        marked = data * 4
        path = self.write("input.txt", marked)
        Engine.install_node_part(
            'echo "$INDEX" >>"$LOG"\n'
            'if [[ $INDEX == 2 ]]; then echo "disk on fire" >&2; exit 7; fi\n'
            '"$REAL" "$@"\n'
        )
        result = self.cluster("--parts", "4", "--retries", "1", "input.txt")
        self.assertEqual(result.returncode, 1)
        # The records stream out part after part: those before the failed part went out whole.
        expected = one_run(path)[0]
        self.assertTrue(expected.startswith(result.stdout), result.stdout[-200:])
        self.assertTrue(result.stdout.endswith(b"\r\n"))
        self.assertLess(len(result.stdout), len(expected) // 2)
        message = result.stderr.decode(errors="replace")
        self.assertIn("part 2 of 4 did not complete after 2 tries", message)
        self.assertIn("disk on fire", message)
        self.assertNotIn(TOTALS.decode(), message)
        with open(self.runs_log) as f:
            tries = f.read().split()
        if ENGINE == "slurm":  # a task for each part: three good parts once, the bad one twice
            self.assertEqual(sorted(tries), ["1", "2", "2", "3", "4"])
        else:  # the host's job stops at the bad part; tried again, it passes over the part done
            self.assertEqual(tries, ["1", "2", "1", "2"])
        left = [name for _, _, files in os.walk(self.work_folder("input.txt")) for name in files
                if ".partial-" in name]
        self.assertEqual(left, [], "a failed try left its files")
        self.assertEqual(file_state(path)[3], hashlib.md5(marked).digest())

    def test_part_program_missing_on_the_nodes(self):
        self.write("input.txt", b"abc\n")
        program = os.path.join(Engine.node_bin, "quorbel-part")
        os.remove(program)
        self.addCleanup(os.symlink, PART, program)
        result = self.cluster("--parts", "2", "--retries", "0", "--keep", "input.txt")
        self.assertEqual(result.returncode, 1 if ENGINE == "slurm" else 2, result.stderr)
        self.assertEqual(result.stdout, b"")
        message = result.stderr.decode(errors="replace")
        self.assertIn("quorbel-part", message)
        # Any log the message names is there to read.
        for log in re.findall(r"\(in (/[^)]*)\)", message):
            self.assertTrue(os.path.exists(log), f"the message names {log}, which does not exist")
        if ENGINE == "slurm":
            self.assertRegex(message, r"its job wrote: .*quorbel-part.*\(in /")

    def test_a_host_that_cannot_be_reached(self):
        if ENGINE != "ssh":
            self.skipTest("a host of parallel's")
        self.write("input.txt", b"abc\n")
        closed = free_port()
        ssh = re.sub(r"-p \d+", f"-p {closed}", Engine.arguments[Engine.arguments.index("--ssh") + 1])
        result = self.cluster("--hosts", "127.0.0.1", "--ssh", ssh, "input.txt", engine=False)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"cannot run quorbel-part on every host of '127.0.0.1'", result.stderr)
        self.assertIn(b"Connection refused", result.stderr)


class ResumeTest(ClusterTest):
    # No exec: the wrapper stays the part's process while the part runs, so pgrep sees it. The
    # parts after the first FREE wait at the gate, so that the run is caught in the middle.
    HELD = 'echo run >>"$LOG"\nif ((INDEX > {free})); then hold; fi\n"$REAL" "$@"\n'

    def start_held_run(self, path, parts, free):
        # Kept: without --keep the parts streamed out are removed, and a re-run digests them again.
        Engine.install_node_part(self.HELD.format(free=free))
        command = [CLUSTER, *Engine.arguments, "--keep", "--parts", str(parts), os.path.basename(path)]
        return subprocess.Popen(command, cwd=self.work, env=Engine.environment,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    def wait_for_done_parts(self, driver, input_name, count):
        deadline = time.monotonic() + 20
        while len(self.done_parts(input_name)) < count:
            self.assertIsNone(driver.poll(), driver.stderr.read() if driver.poll() is not None else b"")
            self.assertLess(time.monotonic(), deadline, "the parts did not start")
            time.sleep(0.05)

    def assertNothingLeftRunning(self):
        """No part runs any more (no process names the test's folder, as it is or in hexadecimal:
        the part jobs and the nodes' part programs), and no array job of this run is left in
        Slurm's queue (other runs may share the cluster)."""
        wrapper = os.path.join(Engine.node_bin, "quorbel-part")

        def running():
            for pattern in (wrapper, self.work, os.fsencode(self.work).hex()):
                found = subprocess.run(["pgrep", "-a", "-f", pattern], capture_output=True)
                if found.returncode == 0:
                    return "a part still runs after the driver ended: " + found.stdout.decode()[:500]
            if ENGINE == "slurm":
                queue = Engine.client.jobs()
                if queue:
                    return "the array job is still queued: " + "\n".join(queue)
            return None

        deadline = time.monotonic() + 10
        while (what := running()) is not None:
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)

    def test_interrupted_run_resumes_with_the_missing_parts_only(self):
        for stop in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(signal=stop.name):
                path = self.write("input.txt", generated_lines(14000, 14))
                driver = self.start_held_run(path, 6, free=2)
                self.wait_for_done_parts(driver, "input.txt", 2)
                driver.send_signal(stop)
                _, stderr = driver.communicate(timeout=30)
                self.assertEqual(driver.returncode, -stop, stderr)
                self.assertIn(b"runs the ", stderr)
                self.assertNothingLeftRunning()
                done = self.done_parts("input.txt")
                self.assertLess(len(done), 6)
                earlier = self.records_in_done_parts("input.txt")
                os.remove(self.runs_log)
                Engine.open_gate()
                result = self.assertEqualsOneRun(path, "--parts", "6", "--keep")
                self.assertEqual(self.node_runs(), 6 - len(done), result.stderr)
                kept = self.done_parts("input.txt")
                self.assertEqual({name: kept[name] for name in done}, done,
                                 "a part that was complete ran again")
                self.assertRateCountsThisRunOnly(result.stderr, len(done),
                                                 self.records_in_done_parts("input.txt") - earlier)
                shutil.rmtree(self.work_folder("input.txt"))

    def records_in_done_parts(self, input_name):
        total = 0
        for folder, _, files in os.walk(self.work_folder(input_name)):
            for name in files:
                if name.endswith(".done"):
                    with open(os.path.join(folder, name)) as f:
                        total += int(f.read().split("\n")[1].split()[1])
        return total

    def assertRateCountsThisRunOnly(self, stderr, parts_earlier, records_now):
        """The last progress line names the parts done earlier, the records of this run's own
        parts, and a rate of those records over the run's seconds."""
        last = re.findall(rb"Parts done [^\r\n]*", stderr)[-1].decode()
        found = re.fullmatch(r"Parts done 6/6, (\d+) records \((\d+) parts done earlier; (\d+) "
                             r"records in this run\), ([\d.]+) of ([\d.]+) MB, (\d+) records/s, "
                             r"([\d.]+) s", last)
        self.assertIsNotNone(found, last)
        _, earlier, mine, done_mb, all_mb, rate, seconds = (float(g) for g in found.groups())
        self.assertEqual(done_mb, all_mb, last)
        self.assertEqual((earlier, mine), (parts_earlier, records_now), last)
        # The rate is this run's records over its seconds, the seconds rounded to a tenth.
        self.assertGreaterEqual(rate, mine / (seconds + 0.05) - 1, last)
        self.assertLessEqual(rate, mine / max(seconds - 0.05, 0.01) + 1, last)

    def test_a_rerun_beside_the_parts_of_a_killed_run(self):
        # SIGKILL leaves the killed driver's jobs running (parallel, or the array job); they
        # write under names of their own while the new run writes its parts.
        path = self.write("input.txt", generated_lines(14000, 15))
        driver = self.start_held_run(path, 6, free=1)
        self.wait_for_done_parts(driver, "input.txt", 1)
        driver.kill()
        driver.wait()
        Engine.open_gate()  # the killed run's parts go on beside the new run's
        self.assertEqualsOneRun(path, "--parts", "6")
        try:
            os.killpg(driver.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # the killed run's jobs had ended
        if ENGINE == "slurm":
            Engine.client.cancel_jobs()
        self.assertNothingLeftRunning()

    def test_a_changed_input_starts_afresh(self):
        path = self.write("input.txt", generated_lines(8000, 16))
        self.assertEqualsOneRun(path, "--parts", "3", "--keep")
        self.write("input.txt", generated_lines(8100, 17))
        result = self.assertEqualsOneRun(path, "--parts", "3", "--keep")
        self.assertIn(b"removing ", result.stderr)


class ArgumentTest(ClusterTest):
    local_only = "no engine needed"

    def test_bad_arguments_and_inputs(self):
        self.write("input.txt", b"abc\n")
        os.mkfifo(os.path.join(self.work, "fifo"))
        cases = [
            # arguments, a part of the message
            (["--hosts", ":", "missing.txt"], "missing.txt: No such file or directory"),
            (["--hosts", ":", "-"], "standard input cannot be cut into parts"),
            (["--hosts", ":", "/dev/stdin"], "is not a regular file"),
            (["--hosts", ":", "fifo"], "fifo is not a regular file"),
            (["--hosts", ":", "."], ". is not a regular file"),
            (["--hosts", ":", "--parts", "0", "input.txt"], "--parts takes a whole number"),
            (["--hosts", ":", "--parts", "-3", "input.txt"], "--parts takes a whole number"),
            (["--hosts", ":", "--parts", "many", "input.txt"], "--parts takes a whole number"),
            (["--hosts", ":", "--retries", "x", "input.txt"], "--retries takes a whole number"),
            (["--hosts", ":", "--colour", "input.txt"], "unknown option --colour"),
            (["--hosts", ":"], "give one input FILE"),
            (["--hosts", ":", "input.txt", "more.txt"], "give one input FILE"),
            (["input.txt"], "choose an engine"),
            (["--hosts", ":", "--slurm", "input.txt"], "choose one engine"),
            (["--hosts", ":", "--partition", "p", "input.txt"], "--partition goes with --slurm"),
            (["--parts"], "option --parts needs a value"),
            (["--hosts", ":", "--output", "-", "input.txt"], "--output takes a file name"),
            (["--hosts", ":", "-o", "input.txt", "input.txt"], "is the input FILE itself"),
            (["--hosts", ":", "-o", ".", "input.txt"], "is not a regular file"),
            (["--hosts", ":", "--output=fifo", "input.txt"], "fifo is not a regular file"),
            (["--hosts", ":", "-o", "no/such/folder/out.csv", "input.txt"], "its folder does not exist"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.cluster(*arguments, engine=False, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertIn(message.encode(), result.stderr)
                self.assertEqual(sorted(os.listdir(self.work)), ["fifo", "input.txt"])

    def test_help_and_version(self):
        self.assertIn(b"--hosts HOSTS", self.cluster("--help", engine=False).stdout)
        version = self.cluster("--version", engine=False)
        self.assertRegex(version.stdout, rb"^quorbel-cluster \d+\.\d+\.\d+\n$")

    def test_an_engine_not_installed(self):
        self.write("input.txt", b"abc\n")
        bare = os.path.join(Engine.folder, "bare-bin")
        os.makedirs(bare, exist_ok=True)
        for tool in ["bash", "realpath", "dirname"]:
            if not os.path.exists(os.path.join(bare, tool)):
                os.symlink(shutil.which(tool), os.path.join(bare, tool))
        for arguments, message in [(["--slurm"], "sbatch is not on PATH"),
                                   (["--hosts", ":"], "parallel is not on PATH")]:
            with self.subTest(arguments=arguments):
                result = subprocess.run([CLUSTER, *arguments, "input.txt"], cwd=self.work,
                                        env=dict(os.environ, PATH=bare), capture_output=True)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message.encode(), result.stderr)


# Names a user may be given, each a file name (no '/'): words split at blanks, quotes, command
# substitutions, a leading '-', sbatch's patterns, a backslash, a byte that is not UTF-8, and one
# name holding all of them.
HOSTILE_NAMES = [
    b"with space",
    b"tab\there",
    b"new\nline.txt",
    b"trailing space ",
    b"single'quote",
    b'double"quote',
    b"$(touch PWNED)`touch PWNED2`",
    b"-leading-dash",
    b"%x%A%a%j%%",
    b"back\\slash\\n",
    b"latin-1 \xe9t\xe9",
    b"a\tx[$(touch PWNED)]\tz",
    b"-all \t\n'\"$(touch PWNED)`touch PWNED2`%x%A\\\xff end \n",
]


def decoys(name):
    """Files a driver that splits or trims the name would read instead of NAME."""
    pieces = set(re.split(rb"[\s]+", name)) | {name.strip(), name.rstrip(b"\n"), name.split(b"\n")[-1]}
    return {piece for piece in pieces if piece and piece != name}


class HostileNameTest(ClusterTest):
    """Input files and work folders whose names are hostile arrive byte for byte on every engine,
    run nothing, and leave nothing but the output."""

    def pwned(self):
        places = [self.work, Engine.folder, os.path.expanduser("~"), "/"]
        found = []
        for place in places:
            for name in ("PWNED", "PWNED2"):
                if os.path.lexists(os.path.join(place, name)):
                    found.append(os.path.join(place, name))
        for folder, _, files in os.walk(self.work):
            found += [os.path.join(folder, f) for f in files if f in ("PWNED", "PWNED2")]
        return found

    def test_names_arrive_byte_for_byte(self):
        data = generated_lines(12000, 20)  # room for 4 parts
        work_bytes = os.fsencode(self.work)
        for name in HOSTILE_NAMES:
            with self.subTest(name=name):
                folder = tempfile.mkdtemp(prefix="names_", dir=self.work)
                path = os.path.join(work_bytes, os.path.basename(os.fsencode(folder)), name)
                with open(path, "wb") as f:
                    f.write(data)
                for decoy in decoys(name):
                    with open(os.path.join(os.path.dirname(path), decoy), "wb") as f:
                        f.write(b"decoy " + decoy + b"\n")
                before = sorted(os.listdir(folder))
                work = os.path.join(os.fsencode(folder), b"work " + name)
                out = b"out " + name
                for arguments in ([], ["--work", work], ["--output", out]):
                    result = subprocess.run(
                        [CLUSTER, *Engine.arguments, "--parts", "4", *arguments, "--", name],
                        cwd=folder, env=Engine.environment, capture_output=True, timeout=180)
                    self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                    stdout, totals = one_run(path)
                    self.assertTrue(result.stderr.endswith(totals), result.stderr[-300:])
                    if "--output" in arguments:
                        with open(os.path.join(os.fsencode(folder), out), "rb") as f:
                            self.assertEqual(f.read(), stdout, "another file was digested")
                        self.assertEqual(result.stdout, b"")
                        self.assertIn(b"Parts placed 4/4", result.stderr)
                        os.remove(os.path.join(os.fsencode(folder), out))
                    else:
                        self.assertEqual(result.stdout, stdout, "another file was digested")
                        self.assertIn(b"Parts done 4/4", result.stderr)
                self.assertEqual(self.pwned(), [], "a name ran a command")
                self.assertEqual(sorted(os.listdir(folder)), before,
                                 "the run left or removed something beside its input")


class FolderSafetyTest(ClusterTest):
    """The driver removes only what it made, and uses no folder that another user can write."""

    def test_removes_only_its_own_runs_and_never_a_folder_it_did_not_make(self):
        path = self.write("input.txt", generated_lines(6000, 21))
        jobs = os.path.join(self.work, "myjobs")
        theirs = {
            "run-2024-results/thesis.txt": b"my thesis\n",
            "run-notes.txt": b"notes\n",
            "run-fake/.quorbel-cluster-run": b"not the stamp\n",
        }
        for name, data in theirs.items():
            os.makedirs(os.path.dirname(os.path.join(jobs, name)), exist_ok=True)
            with open(os.path.join(jobs, name), "wb") as f:
                f.write(data)
        # Two runs of this driver with other part counts: one stale, one held by a live driver.
        for parts in ("2", "3"):
            result = self.cluster("--work", jobs, "--keep", "--parts", parts, "input.txt")
            self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        runs = {name for name in os.listdir(jobs) if name.startswith("run-") and name not in
                ("run-2024-results", "run-notes.txt", "run-fake")}
        self.assertEqual(len(runs), 1, "the second run removes the first, stale one")
        held = os.path.join(jobs, runs.pop())
        with open(os.path.join(held, "lock")) as lock:
            fcntl.flock(lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
            self.assertEqualsOneRun(path, "--work", jobs, "--parts", "4")
            self.assertTrue(os.path.isdir(held), "a run still in use was removed")
        for name, data in theirs.items():
            with open(os.path.join(jobs, name), "rb") as f:
                self.assertEqual(f.read(), data, f"{name} was touched")
        self.assertTrue(os.path.isdir(jobs), "the work folder it did not make was removed")

    def test_refuses_folders_that_others_can_write(self):
        path = self.write("input.txt", generated_lines(3000, 22))
        nobody = pwd.getpwnam("nobody").pw_uid
        cases = [
            # how the work folder is made, a part of the message
            (lambda folder: os.chown(folder, nobody, -1), "belongs to another user"),
            (lambda folder: os.chmod(folder, 0o777), "is writable by others"),
            (lambda folder: os.chmod(folder, 0o770), "is writable by others"),
        ]
        for make, message in cases:
            with self.subTest(message=message):
                work = tempfile.mkdtemp(prefix="shared_", dir=self.work)
                make(work)
                result = self.cluster("--work", work, "input.txt")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message.encode(), result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(os.listdir(work), [])
        # A run folder that another user made, or that another user can write, is not adopted.
        self.assertEqualsOneRun(path, "--parts", "2", "--keep")
        (run,) = [os.path.join(self.work_folder("input.txt"), name)
                  for name in os.listdir(self.work_folder("input.txt")) if name.startswith("run-")]
        for make, message in cases:
            with self.subTest(run_folder=message):
                make(run)
                result = self.cluster("--parts", "2", "input.txt")
                os.chown(run, os.getuid(), -1)
                os.chmod(run, 0o700)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message.encode(), result.stderr)

    def test_adopts_only_parts_of_its_own_plan(self):
        path = self.write("input.txt", generated_lines(6000, 23))
        self.assertEqualsOneRun(path, "--parts", "3", "--keep")
        (run,) = [os.path.join(self.work_folder("input.txt"), name)
                  for name in os.listdir(self.work_folder("input.txt")) if name.startswith("run-")]
        forged = b"TEXT|LEN|MD5|SHA1\r\nforged|6|" + b"0" * 32 + b"|" + b"0" * 40 + b"\r\n"
        marks = [
            # a done mark that is not this plan's: no token, another token, a command for arithmetic
            b"quorbel-cluster part 1\n" + b"f" * 32 + b" 1 0 0 node\n",
            b"1 0 0 node\n",
            b"quorbel-cluster part 1\n" + b"0" * 32 + b" a[$(touch PWNED)] 0 0 node\n",
        ]
        for mark in marks:
            with self.subTest(mark=mark):
                with open(os.path.join(run, "part-000002.csv"), "wb") as f:
                    f.write(forged)
                with open(os.path.join(run, "part-000002.done"), "wb") as f:
                    f.write(mark)
                result = self.assertEqualsOneRun(path, "--parts", "3", "--keep")
                self.assertNotIn(b"forged", result.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.work, "PWNED")))


class ConcurrencyTest(ClusterTest):
    # Every part waits at the gate: the runs are caught in the middle.
    HELD = 'hold\n"$REAL" "$@"\n'

    def start(self, *arguments, cwd=None):
        return subprocess.Popen([CLUSTER, *Engine.arguments, *arguments], cwd=cwd or self.work,
                                env=Engine.environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def test_the_same_command_twice_at_once(self):
        path = self.write("input.txt", generated_lines(12000, 24))
        Engine.install_node_part(self.HELD)
        first = self.start("--parts", "4", "input.txt")
        self.wait_for_planned_runs("input.txt", 1)
        second = self.cluster("--parts", "4", "input.txt")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"another quorbel-cluster run", second.stderr)
        self.assertEqual(second.stdout, b"")
        Engine.open_gate()
        stdout, stderr = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, stderr[-2000:])
        self.assertEqual(stdout, one_run(path)[0])

    def test_two_inputs_of_one_name_share_the_default_work_folder(self):
        Engine.install_node_part(self.HELD)
        paths = []
        for k, folder in enumerate(("a", "b")):
            os.mkdir(os.path.join(self.work, folder))
            paths.append(self.write(f"{folder}/data.txt", generated_lines(9000 + 1000 * k, 25 + k)))
        drivers = [self.start("--parts", "3", path) for path in paths]
        # Both runs under way in ./data.txt.quorbel-cluster at once.
        self.wait_for_planned_runs("data.txt", 2)
        Engine.open_gate()
        for path, driver in zip(paths, drivers):
            stdout, stderr = driver.communicate(timeout=120)
            self.assertEqual(driver.returncode, 0, stderr[-2000:])
            self.assertEqual(stdout, one_run(path)[0])

    def test_a_run_folder_that_loses_its_plan(self):
        self.write("input.txt", generated_lines(12000, 27))
        Engine.install_node_part(self.HELD)
        driver = self.start("--parts", "4", "--retries", "0", "input.txt")
        self.wait_for_planned_runs("input.txt", 1)
        os.remove(os.path.join(self.runs_planned("input.txt")[0], "plan"))
        stdout, stderr = driver.communicate(timeout=120)
        Engine.open_gate()  # parts the driver left behind go on, and fail without the plan
        self.assertEqual(driver.returncode, 1, stderr[-2000:])
        self.assertIn(b"plan", stderr)
        self.assertEqual(stdout, b"")
        # The same folder again: an error that says so, not "nothing to do".
        again = self.cluster("--parts", "4", "input.txt")
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn(b"has lost its plan", again.stderr)
        self.assertEqual(again.stdout, b"")


class InputIdentityTest(ClusterTest):
    def test_a_change_hidden_by_a_restored_modification_time(self):
        path = self.write("input.txt", generated_lines(8000, 28))
        self.assertEqualsOneRun(path, "--parts", "3", "--keep")
        status = os.stat(path)
        with open(path, "r+b") as f:
            f.write(b"CHNGD")  # the same size, other bytes
        os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
        self.assertEqual(os.stat(path).st_mtime_ns, status.st_mtime_ns)
        result = self.assertEqualsOneRun(path, "--parts", "3")
        self.assertIn(b"CHNGD", result.stdout)

    def test_many_parts_of_a_tiny_file(self):
        path = self.write("input.txt", b"".join(b"line %d\n" % i for i in range(10)))
        for parts in ("20000", "1000000"):
            with self.subTest(parts=parts):
                started = time.monotonic()
                result = self.assertEqualsOneRun(path, "--parts", parts)
                self.assertIn(b"Parts done 1/1", result.stderr)
                self.assertLess(time.monotonic() - started, 30)

    def test_a_symlinked_input_names_the_work_folder_after_the_link(self):
        os.mkdir(os.path.join(self.work, "data"))
        self.write("data/real.txt", generated_lines(3000, 29))
        os.symlink("data/real.txt", os.path.join(self.work, "link.txt"))
        self.assertEqualsOneRun(os.path.join(self.work, "link.txt"), "--keep")
        self.assertTrue(os.path.isdir(self.work_folder("link.txt")))
        self.assertFalse(os.path.exists(self.work_folder("real.txt")))


class StreamingTest(ClusterTest):
    def test_parts_go_out_while_later_ones_run_and_are_removed_once_out(self):
        path = self.write("input.txt", generated_lines(12000, 45))
        # The last of four parts waits until the test has seen the others go out.
        Engine.install_node_part('if [[ $INDEX == 4 ]]; then hold; fi\n"$REAL" "$@"\n')
        driver = subprocess.Popen([CLUSTER, *Engine.arguments, "--parts", "4", "input.txt"],
                                  cwd=self.work, env=Engine.environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        received = bytearray()
        reader = threading.Thread(target=lambda: received.extend(driver.stdout.read()))
        reader.start()
        expected, totals = one_run(path)

        def copied():
            return [(folder, name) for folder, _, files in os.walk(self.work_folder("input.txt"))
                    for name in files if name.endswith(".copied")]

        deadline = time.monotonic() + 30
        while len(copied()) < 3:
            self.assertLess(time.monotonic(), deadline, "the parts were not streamed")
            time.sleep(0.05)
        self.assertIsNone(driver.poll(), "the driver ended before its last part")
        # Streamed out, their records are gone from the run folder.
        run = copied()[0][0]
        self.assertEqual([name for name in os.listdir(run) if name.endswith(".csv")], [])
        Engine.open_gate()
        stderr = driver.stderr.read()
        driver.wait(timeout=60)
        reader.join()
        self.assertEqual(driver.returncode, 0, stderr[-2000:])
        self.assertEqual(bytes(received), expected)
        self.assertTrue(stderr.endswith(totals), stderr[-300:])


class PlacedOutputTest(ClusterTest):
    """--output: the nodes place the records in OUT's partial file, which takes OUT's name only
    when complete; each phase resumes on its own, and the partial file is guarded."""

    # Each job's work and part go to the log. Held, the parts after the first FREE wait at the
    # gate, so that the run is caught in the middle.
    LOGGED = 'echo "$WORK $INDEX" >>"$LOG"\n"$REAL" "$@"\n'
    HELD = 'echo "$WORK $INDEX" >>"$LOG"\nif ((INDEX > {free})); then hold; fi\n"$REAL" "$@"\n'

    def jobs(self):
        if not os.path.exists(self.runs_log):
            return []
        with open(self.runs_log) as f:
            return [tuple(line.split()) for line in f]

    def start(self, *arguments):
        return subprocess.Popen([CLUSTER, *Engine.arguments, *arguments], cwd=self.work,
                                env=Engine.environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def placed(self):
        return [name for _, _, files in os.walk(self.work_folder("input.txt")) for name in files
                if name.endswith(".placed")]

    def wait_for(self, driver, condition, what):
        deadline = time.monotonic() + 30
        while not condition():
            self.assertIsNone(driver.poll(), what)
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_jobs_on_two_hosts_count_for_the_later_one_then_place(self):
        if ENGINE != "local":
            self.skipTest("two hosts of this machine's own")
        plain = generated_lines(30000, 42)
        # A Ctrl-Z in the first host's share: the second host's parts have no place.
        early_end = plain[: len(plain) // 4] + b"\x1a" + plain[len(plain) // 4 :]
        for what, data in (("plain", plain), ("an early Ctrl-Z", early_end)):
            with self.subTest(what):
                path = self.write("input.txt", data)
                self.assertEqualsOneRun(path, "--hosts", ":,:", "--parts", "6", "--keep",
                                        output="out.csv")
                (run,) = self.runs_planned("input.txt")
                with open(os.path.join(run, "plan")) as f:
                    parts = [tuple(map(int, line.split()[1:])) for line in f if line.startswith("part ")]
                self.assertEqual(len(parts), 6)
                # The first host counts its share, parts 1-3, up to one that holds the Ctrl-Z, for
                # the second host; the second holds the last part and counts nothing.
                ctrl_z = data.find(b"\x1a")
                self.assertLess(ctrl_z, parts[3][1])
                counted = []
                for index, start, length in parts[:3]:
                    counted.append(f"part-{index:06d}.size")
                    if 0 <= ctrl_z - start < length:
                        break
                self.assertEqual(sorted(name for name in os.listdir(run) if name.endswith(".size")),
                                 counted)
                shutil.rmtree(self.work_folder("input.txt"))
                os.remove(os.path.join(self.work, "out.csv"))

    def test_the_output_keeps_its_old_bytes_until_the_new_ones_are_complete(self):
        path = self.write("input.txt", generated_lines(12000, 40))
        out = self.write("out.csv", b"yesterday's records\n")
        Engine.install_node_part(self.HELD.format(free=1))
        driver = self.start("--parts", "4", "-o", "out.csv", "input.txt")
        self.wait_for(driver, self.placed, "no part was placed")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"yesterday's records\n")
        self.assertTrue(os.path.exists(out + ".quorbel-cluster-partial"))
        Engine.open_gate()
        stdout, stderr = driver.communicate(timeout=120)
        self.assertEqual(driver.returncode, 0, stderr[-2000:])
        self.assertEqual(stdout, b"")
        expected, totals = one_run(path)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertTrue(stderr.endswith(totals), stderr[-300:])
        # No step of its own counts the parts: a job counts its own for the jobs after it.
        self.assertEqual(sorted(self.jobs()), [("place", str(k)) for k in range(1, 5)])

    def test_an_interrupted_run_places_only_what_is_missing(self):
        path = self.write("input.txt", generated_lines(14000, 41))
        Engine.install_node_part(self.HELD.format(free=2))
        driver = self.start("--parts", "6", "--output", "out.csv", "input.txt")
        self.wait_for(driver, lambda: sum(job[0] == "place" for job in self.jobs()) >= 2,
                      "the parts were not placed")
        driver.send_signal(signal.SIGINT)
        _, stderr = driver.communicate(timeout=30)
        self.assertEqual(driver.returncode, -signal.SIGINT, stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.csv")))
        placed = self.placed()
        os.remove(self.runs_log)
        Engine.open_gate()
        self.assertEqualsOneRun(path, "--parts", "6", output="out.csv")
        self.assertEqual([job for job in self.jobs() if job[0] == "size"], [], "counted again")
        self.assertEqual(len(self.jobs()), 6 - len(placed), self.jobs())

    def test_a_partial_file_gone_under_the_run_is_placed_afresh(self):
        path = self.write("input.txt", generated_lines(9000, 42))
        Engine.install_node_part(self.LOGGED)
        self.assertEqualsOneRun(path, "--parts", "3", "--keep", output="out.csv")
        # The kept run folder still records its partial file, which has become out.csv.
        os.remove(os.path.join(self.work, "out.csv"))
        os.remove(self.runs_log)
        result = self.assertEqualsOneRun(path, "--parts", "3", output="out.csv")
        self.assertIn(b"has gone since the last try; every part is placed again", result.stderr)
        self.assertEqual(sorted(self.jobs()), [("place", "1"), ("place", "2"), ("place", "3")])

    def test_a_partial_file_this_run_did_not_make_is_left_alone(self):
        path = self.write("input.txt", generated_lines(3000, 43))
        partial = self.write("out.csv.quorbel-cluster-partial", b"someone else's\n")
        result = self.cluster("--parts", "2", "--output", "out.csv", "input.txt")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"is in the way: this run did not make it", result.stderr)
        with open(partial, "rb") as f:
            self.assertEqual(f.read(), b"someone else's\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.csv")))
        os.remove(partial)
        self.assertEqualsOneRun(path, "--parts", "2", output="out.csv")

    def test_two_drivers_writing_one_output(self):
        path = self.write("input.txt", generated_lines(12000, 44))
        Engine.install_node_part(self.HELD.format(free=0))
        first = self.start("--parts", "4", "--output", "out.csv", "input.txt")
        self.wait_for(first, lambda: self.jobs(), "no part started")
        # Another work folder, so that only the output's lock stands between them.
        second = self.cluster("--parts", "4", "--work", "other", "--output", "out.csv", "input.txt")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"another quorbel-cluster run is writing out.csv", second.stderr)
        Engine.open_gate()
        stdout, stderr = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, stderr[-2000:])
        with open(os.path.join(self.work, "out.csv"), "rb") as f:
            self.assertEqual(f.read(), one_run(path)[0])


class OutputFailureTest(ClusterTest):
    """The output is written by the driver's merge: after a write error it ends at a whole
    record, as one quorbel run's does."""

    local_only = "one engine suffices: the merge runs on this machine"

    def test_a_full_file_ends_at_a_whole_record(self):
        path = self.write("input.txt", generated_lines(20000, 30))
        expected = one_run(path)[0]
        limit = len(expected) * 2 // 3

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        for before in (b"", b"earlier output\n"):
            with self.subTest(before=before):
                out = os.path.join(self.work, "out.csv")
                with open(out, "wb") as f:
                    f.write(before)
                with open(out, "r+b") as f:
                    f.seek(0, os.SEEK_END)
                    result = subprocess.run(
                        [CLUSTER, *Engine.arguments, "--parts", "4", "input.txt"], cwd=self.work,
                        env=Engine.environment, stdout=f, stderr=subprocess.PIPE, timeout=120,
                        preexec_fn=limited)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"writing the output failed: File too large", result.stderr)
                with open(out, "rb") as f:
                    written = f.read()
                self.assertTrue(written.startswith(before))
                records = written[len(before):]
                whole = expected[: expected.rindex(b"\r\n", 0, limit - len(before)) + 2]
                self.assertEqual(records, whole, "the file does not end at the last whole record")
                shutil.rmtree(self.work_folder("input.txt"))

    def test_a_reader_that_goes_away_with_sigpipe_ignored(self):
        self.write("input.txt", generated_lines(20000, 31))
        driver = subprocess.Popen([CLUSTER, *Engine.arguments, "--parts", "2", "input.txt"],
                                  cwd=self.work, env=Engine.environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE,
                                  preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        driver.stdout.read(10)
        driver.stdout.close()
        stderr = driver.stderr.read()
        driver.stderr.close()
        driver.wait(timeout=60)
        self.assertEqual(driver.returncode, 1, stderr)
        # One message, the driver's: no complaint of each process that met the closed pipe.
        lines = [line for line in stderr.replace(b"\r", b"\n").split(b"\n") if b"pipe" in line]
        self.assertEqual(len(lines), 1, stderr)
        self.assertTrue(lines[0].startswith(b"quorbel-cluster: writing the output failed: Broken pipe"))


def test_classes(engine):
    """The test classes of the script being run (this one, or another whose main() this is) with
    something to run on ENGINE, in the order of that file."""
    return [kind for kind in ClusterTest.__subclasses__()
            if kind.__module__ == "__main__" and (engine == "local" or not kind.local_only)]


def main():
    global CLUSTER, QUORBEL, PART, ENGINE
    arguments = sys.argv[1:]
    engine_names = ("local", "ssh", "slurm")
    if arguments[:1] == ["--up"] and len(arguments) == 3 and arguments[1] in engine_names[1:]:
        return engine_up(*arguments[1:])
    if arguments[:1] == ["--down"] and len(arguments) == 2:
        return engine_down(arguments[1])
    if arguments[:1] == ["--classes"] and len(arguments) == 2 and arguments[1] in engine_names:
        print("\n".join(kind.__name__ for kind in test_classes(arguments[1])))
        return 0
    if len(arguments) < 3 or arguments[2] not in engine_names:
        sys.exit(__doc__)
    CLUSTER, QUORBEL, ENGINE = os.path.abspath(arguments[0]), os.path.abspath(arguments[1]), arguments[2]
    PART = os.path.join(os.path.dirname(CLUSTER), "quorbel-part")
    engine_folder = None
    if arguments[3:4] == ["--engine"] and len(arguments) >= 5 and ENGINE != "local":
        engine_folder = arguments[4]
        del arguments[3:5]
    sys.argv[1:] = arguments[3:]
    missing = missing_programs(ENGINE)
    if missing:
        print(f"engine not available: {', '.join(missing)} not installed")
        return 0
    try:
        Engine.start(engine_folder)
        program = unittest.main(exit=False)
    finally:
        left = Engine.stop()
    if left:
        print(f"still running after the run: {left}", file=sys.stderr)
        return 1
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
