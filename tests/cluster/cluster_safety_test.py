#!/usr/bin/env python3
"""Black-box tests of quorbel-cluster against what others may do to its folders and files, and of
what it leaves and says when a run cannot go on.

Usage: cluster_safety_test.py QUORBEL_CLUSTER QUORBEL ENGINE [--engine FOLDER] [unittest arguments]
  as cluster_test.py, whose engines, fixture and oracle these tests share.

Another user is played by root acting for "nobody": a folder or a link of theirs is made by root
and given to nobody's uid, which is what the driver and the nodes look at.
"""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_test as ct  # noqa: E402
from cluster_test import ClusterTest, Engine, generated_lines, one_run  # noqa: E402

NOBODY = pwd.getpwnam("nobody").pw_uid


def read(path):
    with open(path, "rb") as f:
        return f.read()


class SharedFolderTest(ClusterTest):
    """Folders that others can write: the work folder's way and OUT's link."""

    local_only = "the folders are this machine's; the engine plays no part"

    def test_a_work_folder_below_a_folder_that_others_can_write(self):
        path = self.write("input.txt", generated_lines(3000, 60))
        cases = [
            # the folder above the work folder: mode, owner, refused with (None: used)
            (0o777, None, "is writable by others"),  # anyone renames the work folder away
            (0o775, None, "is writable by others"),  # so does anyone of the group
            (0o755, NOBODY, "belongs to another user"),  # and its owner
            (0o1777, None, None),  # sticky: only the owner of an entry moves it, as in /tmp
        ]
        for number, (mode, owner, refusal) in enumerate(cases):
            with self.subTest(mode=oct(mode), owner=owner):
                above = os.path.join(self.work, f"shared-{number}")
                os.mkdir(above)
                os.chmod(above, mode)
                if owner is not None:
                    os.chown(above, owner, -1)
                work = os.path.join(above, "work")
                if refusal is None:
                    self.assertEqualsOneRun(path, "--work", work)
                else:
                    result = self.cluster("--work", work, "input.txt")
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(refusal.encode(), result.stderr)
                    self.assertIn(above.encode(), result.stderr)
                    self.assertEqual(os.listdir(above), [], "the refused run made its folder")

    def test_an_output_link_of_another_user_in_a_sticky_folder(self):
        path = self.write("input.txt", generated_lines(3000, 61))
        sticky = os.path.join(self.work, "sticky")
        private = os.path.join(self.work, "private")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        os.mkdir(private, 0o700)
        victim = os.path.join(private, "victim.csv")
        link = os.path.join(sticky, "out.csv")
        for owner, followed in ((NOBODY, False), (os.getuid(), True)):
            with self.subTest(link_owner=owner):
                with open(victim, "wb") as f:
                    f.write(b"precious\n")
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(victim, link)
                os.lchown(link, owner, -1)
                if followed:  # one's own link is followed, as a shell's > follows it
                    self.assertEqualsOneRun(path, output="sticky/out.csv")
                    self.assertEqual(read(victim), one_run(path)[0])
                else:  # the kernel refuses a shell's > through it (protected_symlinks)
                    result = self.cluster("--output", "sticky/out.csv", "input.txt")
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(b"sticky/out.csv", result.stderr)
                    self.assertEqual(read(victim), b"precious\n")
                self.assertEqual(os.listdir(private), ["victim.csv"], "a file was made beside the victim")


class PartialFileTest(ClusterTest):
    """OUT's partial file between two tries: one that was cut, grown, replaced or swapped is never
    trusted. The first try fails at its third part, so the partial file stays with parts placed."""

    FAIL_THIRD = 'if [[ $WORK == place && $INDEX == 3 ]]; then echo "no room" >&2; exit 9; fi\n"$REAL" "$@"\n'

    def first_try(self, path):
        """The try that fails, from nothing; the partial file it leaves."""
        for name in ("out.csv", "out.csv.quorbel-cluster-partial", "elsewhere"):
            if os.path.lexists(os.path.join(self.work, name)):
                os.remove(os.path.join(self.work, name))
        shutil.rmtree(self.work_folder("input.txt"), ignore_errors=True)
        Engine.install_node_part(self.FAIL_THIRD)
        result = self.cluster("--parts", "4", "--retries", "0", "--output", "out.csv", "input.txt")
        self.assertEqual(result.returncode, 1, result.stderr)
        Engine.install_node_part()
        partial = os.path.join(self.work, "out.csv.quorbel-cluster-partial")
        self.assertGreater(os.path.getsize(partial), 0, "no part was placed")
        return partial

    def test_a_partial_file_changed_between_tries(self):
        path = self.write("input.txt", generated_lines(14000, 62))
        expected = one_run(path)[0]

        def cut(partial, size):
            os.truncate(partial, size)

        def replace(partial):
            shutil.copyfile(partial, partial + ".copy")
            os.replace(partial + ".copy", partial)

        def swap_fifo(partial):
            os.remove(partial)
            os.mkfifo(partial)

        def swap_link(partial):
            shutil.copyfile(partial, os.path.join(self.work, "elsewhere"))
            os.remove(partial)
            os.symlink(os.path.join(self.work, "elsewhere"), partial)

        def write_at(partial, offset):
            with open(partial, "r+b") as f:
                f.seek(offset)
                f.write(b"x" * 40)

        cases = [
            # what is done to it; None: placed afresh, else refused with a message naming it. The
            # run's mark at its start (where the header goes at the end) tells its file from
            # another's: without it, the file is not taken for the run's.
            ("cut to half", lambda p: cut(p, os.path.getsize(p) // 2), None),
            ("grown past the end of all records", lambda p: cut(p, len(expected) + 4096), None),
            ("written over after its start", lambda p: write_at(p, 1000), None),
            ("cut to nothing", lambda p: cut(p, 0), "in the way"),
            ("written over at its start", lambda p: write_at(p, 0), "in the way"),
            ("replaced by a copy", replace, "in the way"),
            ("a FIFO in its place", swap_fifo, "in the way"),
            ("a link in its place", swap_link, "in the way"),
        ]
        for what, tamper, refusal in cases:
            with self.subTest(what):
                partial = self.first_try(path)
                tamper(partial)
                result = self.cluster("--parts", "4", "--output", "out.csv", "input.txt", timeout=60)
                if refusal is not None:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(refusal.encode(), result.stderr)
                    self.assertIn(b"out.csv.quorbel-cluster-partial", result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.work, "out.csv")))
                    os.remove(partial)
                    result = self.cluster("--parts", "4", "--output", "out.csv", "input.txt")
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertEqual(read(os.path.join(self.work, "out.csv")), expected)

    def test_another_runs_partial_file_under_the_inode_this_run_recorded(self):
        # Run A fails and leaves its partial file; it is removed, and run B (another work folder,
        # the same OUT) makes its own there, which the file system may give the freed inode
        # number. The number is made to match here, as a reused inode would.
        path = self.write("input.txt", generated_lines(14000, 63))
        partial = self.first_try(path)
        (run_a,) = self.runs_planned("input.txt")
        os.remove(partial)
        Engine.install_node_part(self.FAIL_THIRD)
        b = self.cluster("--parts", "4", "--retries", "0", "--work", "b-work", "--output", "out.csv",
                         "input.txt")
        self.assertEqual(b.returncode, 1, b.stderr)
        Engine.install_node_part()
        with open(os.path.join(run_a, "partial-inode"), "r+") as f:
            lines = f.read().split("\n")
            lines[0] = str(os.stat(partial).st_ino)
            f.seek(0)
            f.truncate()
            f.write("\n".join(lines))
        before = read(partial)
        result = self.cluster("--parts", "4", "--output", "out.csv", "input.txt")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"in the way", result.stderr)
        self.assertEqual(read(partial), before, "run A wrote into run B's file")
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.csv")))


class ForeignRunFolderTest(ClusterTest):
    """quorbel-part works only in a run folder that is its user's own and that no one else can
    write, and never waits on a FIFO put in the place of the partial file."""

    local_only = "the part program alone, no engine"

    def forged_run(self, owner, mode):
        """A run folder of OWNER with MODE naming a secret input, a partial file and a victim."""
        secret = self.write("secret.txt", b"root's secret line\n" * 100)
        os.chmod(secret, 0o600)
        run = os.path.join(self.work, "forged")
        os.mkdir(run)
        plan = subprocess.run([ct.PART, "plan", secret, "1"], capture_output=True, check=True)
        partial = self.write("forger.csv", b"")
        victim = self.write("victim.csv", b"root's file\n")
        for name, data in (("plan", plan.stdout), ("input", os.fsencode(secret)),
                           ("output", os.fsencode(victim)), ("partial", os.fsencode(partial)),
                           ("partial-inode", b"%d\n" % os.stat(partial).st_ino)):
            with open(os.path.join(run, name), "wb") as f:
                f.write(data)
        os.chmod(run, mode)
        os.chown(run, owner, -1)
        return run, partial, victim

    def test_a_run_folder_that_is_not_ones_own_and_private(self):
        for owner, mode, refusal in ((NOBODY, 0o700, b"belongs to another user"),
                                     (os.getuid(), 0o777, b"is writable by others")):
            with self.subTest(owner=owner, mode=oct(mode)):
                run, partial, victim = self.forged_run(owner, mode)
                for command in (["place", "--run", run, "--part", "1"], ["finish", run],
                                ["digest", "--run", run, "--part", "1"]):
                    done = subprocess.run([ct.PART, *command], capture_output=True, timeout=60)
                    self.assertNotEqual(done.returncode, 0, (command, done.stderr))
                    self.assertIn(refusal, done.stderr)
                self.assertEqual(read(partial), b"", "the secret went into the forger's file")
                self.assertEqual(read(victim), b"root's file\n")
                self.assertEqual(sorted(os.listdir(run)), ["input", "output", "partial", "partial-inode", "plan"])
                shutil.rmtree(run)

    def test_a_fifo_in_the_place_of_the_partial_file(self):
        run, partial, victim = self.forged_run(os.getuid(), 0o700)
        os.remove(partial)
        os.mkfifo(partial)
        for command in (["place", "--run", run, "--part", "1"], ["finish", run]):
            done = subprocess.run([ct.PART, *command], capture_output=True, timeout=20)
            self.assertNotEqual(done.returncode, 0, (command, done.stderr))
        self.assertEqual(read(victim), b"root's file\n")


class LeftBehindTest(ClusterTest):
    """What a run that cannot go on leaves, and what it says."""

    HELD = 'hold\n"$REAL" "$@"\n'

    def start(self, *arguments, **popen):
        return subprocess.Popen([ct.CLUSTER, *Engine.arguments, *arguments], cwd=self.work,
                                env=Engine.environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **popen)

    def test_an_output_that_is_the_default_work_folder(self):
        self.write("input.txt", generated_lines(3000, 64))
        started = time.monotonic()
        result = self.cluster("--output", "input.txt.quorbel-cluster", "input.txt")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"work folder", result.stderr)
        self.assertLess(time.monotonic() - started, 10, "refused only at the end")
        self.assertEqual(os.listdir(self.work), ["input.txt"])

    def test_a_run_that_fails_before_any_part_leaves_nothing(self):
        self.write("input.txt", generated_lines(3000, 65))
        Engine.install_node_part('echo "cannot start" >&2; exit 3\n')
        for arguments in ([], ["--output", "out.csv"]):
            with self.subTest(arguments=arguments):
                result = self.cluster("--parts", "2", "--retries", "0", *arguments, "input.txt")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(b"cannot start", result.stderr)
                self.assertEqual(os.listdir(self.work), ["input.txt"], "left behind")

    def test_a_second_driver_writing_the_same_output_leaves_nothing(self):
        path = self.write("input.txt", generated_lines(12000, 66))
        Engine.install_node_part(self.HELD)
        first = self.start("--parts", "4", "--output", "out.csv", "input.txt")
        self.wait_for_planned_runs("input.txt", 1)
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.work, "out.csv.quorbel-cluster-partial")):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        second = self.cluster("--parts", "4", "--work", "other", "--output", "out.csv", "input.txt")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn(b"another quorbel-cluster run is writing out.csv", second.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "other")), "its work folder stayed")
        Engine.open_gate()
        _, stderr = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, stderr[-2000:])
        self.assertEqual(read(os.path.join(self.work, "out.csv")), one_run(path)[0])

    def test_a_stale_run_of_another_output_is_named_so(self):
        path = self.write("input.txt", generated_lines(6000, 67))
        self.assertEqualsOneRun(path, "--parts", "2", "--keep", output="a.csv")
        result = self.assertEqualsOneRun(path, "--parts", "2", "--keep", output="b.csv")
        self.assertRegex(result.stderr, rb"removing [^\n]*another output")

    def test_a_stop_signal_to_the_group_while_the_driver_ignores_it(self):
        # nohup and the background jobs of a script start the driver with SIGINT ignored: a
        # Ctrl-C at the terminal reaches the whole group, and must stop nothing.
        path = self.write("input.txt", generated_lines(12000, 68))
        Engine.install_node_part(self.HELD)
        driver = self.start("--parts", "4", "input.txt", start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        self.wait_for_planned_runs("input.txt", 1)
        time.sleep(1)  # the engine's jobs under way
        os.killpg(driver.pid, signal.SIGINT)
        Engine.open_gate()
        stdout, stderr = driver.communicate(timeout=120)
        self.assertEqual(driver.returncode, 0, stderr[-2000:])
        self.assertEqual(stdout, one_run(path)[0])

    def test_a_failing_part_is_told_without_the_engines_noise(self):
        self.write("input.txt", generated_lines(9000, 69))
        Engine.install_node_part('if [[ $INDEX == 2 ]]; then echo "disk on fire" >&2; exit 7; fi\n"$REAL" "$@"\n')
        result = self.cluster("--parts", "3", "--retries", "1", "input.txt")
        self.assertEqual(result.returncode, 1, result.stderr)
        last = result.stderr.rstrip(b"\n").split(b"\n")[-1]
        self.assertIn(b"part 2 of 3 did not complete after 2 tries", last)
        self.assertIn(b"disk on fire", result.stderr[result.stderr.rindex(b"part 2 of 3"):])
        self.assertNotIn(b"This job failed", result.stderr)
        self.assertNotRegex(result.stderr, rb"[0-9a-f]{64}", "an internal command line is shown")

    def test_a_host_that_cannot_run_the_part_program(self):
        if ct.ENGINE == "slurm":
            self.skipTest("parallel's hosts")
        self.write("input.txt", generated_lines(3000, 70))
        cases = [("missing", Engine.arguments, b"quorbel-part")]
        if ct.ENGINE == "ssh":
            closed = ct.free_port()
            ssh = re.sub(r"-p \d+", f"-p {closed}", Engine.arguments[Engine.arguments.index("--ssh") + 1])
            cases.append(("unreachable", ["--hosts", "127.0.0.1", "--ssh", ssh], b"Connection refused"))
        for what, engine, said in cases:
            with self.subTest(what):
                Engine.install_node_part("missing" if what == "missing" else None)
                started = time.monotonic()
                result = self.cluster(*engine, "--parts", "2", "input.txt", engine=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertNotRegex(result.stderr, rb"[0-9a-f]{64}", "an internal command line is shown")
                self.assertLess(time.monotonic() - started, 8, "slow to say so")
                self.assertEqual(os.listdir(self.work), ["input.txt"], "left behind")


def own_classes(engine):
    """The test classes of this file with something to run on ENGINE (--classes), for CTest."""
    return [kind for kind in ClusterTest.__subclasses__()
            if kind.__module__ == __name__ and (engine == "local" or not kind.local_only)]


if __name__ == "__main__":
    if sys.argv[1:2] == ["--classes"] and len(sys.argv) == 3:
        print("\n".join(kind.__name__ for kind in own_classes(sys.argv[2])))
        sys.exit(0)
    sys.exit(ct.main())
