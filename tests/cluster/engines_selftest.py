#!/usr/bin/env python3
"""Self-test of the loopback job engines the cluster tests run on.

Usage: engines_selftest.py [unittest arguments]

Each case brings an engine up in a temporary folder of its own, runs real jobs through it, and
checks that leaving it ends its daemons and whatever ran under them; that clients sharing an
engine each get their own PATH and end only their own leftovers; and that an engine brought up by
a process that has ended is used and stopped by another. An engine whose programs are not
installed, or a run without root, is skipped with the reason.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import engines


def skip_unless_installed(*names):
    absent = [name for name in names if engines.find_program(name) is None]
    if absent:
        return unittest.skip(f"not installed: {', '.join(absent)}")
    if os.geteuid() != 0:
        return unittest.skip("the engines need root")
    return lambda test: test


def running(pid):
    """Whether PID is a process that has not ended (an unreaped one has)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return re.search(r"^State:\s+Z", f.read(), re.M) is None
    except FileNotFoundError:
        return False


def address_from_hex(text):
    """An address as /proc/net/tcp writes it: 32-bit words in host (little-endian) order."""
    raw = b"".join(bytes.fromhex(text[i:i + 8])[::-1] for i in range(0, len(text), 8))
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw)


def listening(pid):
    """The (address, port) pairs PID listens on for TCP."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if found:
            inodes.add(found.group(1))
    pairs = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    address, port = fields[1].split(":")
                    pairs.append((address_from_hex(address), int(port, 16)))
    return pairs


def report(what, seconds):
    print(f"\n{what} up in {seconds:.2f} s", file=sys.stderr, end=" ")


class EngineTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="quorbel_engines_")
        self.addCleanup(self.folder.cleanup)
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        # Found only through a PATH that holds the folder, as quorbel would be on a node.
        self.write_program("probe", '#!/bin/sh\nprintf "probe %s\\n" "$1"\n')

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def write_program(self, name, text):
        with open(os.path.join(self.bin, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(self.bin, name), 0o755)

    def write_program_in(self, folder, name, text):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(folder, name), 0o755)

    def wait_for_file(self, name, seconds=15):
        deadline = time.monotonic() + seconds
        while not os.path.exists(self.path(name)) or os.path.getsize(self.path(name)) == 0:
            self.assertLess(time.monotonic(), deadline, f"{name} was not written")
            time.sleep(0.05)
        with open(self.path(name)) as f:
            return f.read()

    def assertEnded(self, pids):
        self.assertEqual([pid for pid in pids if running(pid)], [])

    def assertListensOnLoopbackOnly(self, pid):
        pairs = listening(pid)
        self.assertTrue(pairs, f"process {pid} listens nowhere")
        self.assertEqual({address for address, _ in pairs}, {"127.0.0.1"}, pairs)
        return pairs


@skip_unless_installed("sshd", "ssh", "ssh-keygen", "parallel")
class LoopbackSshdTest(EngineTest):
    def parallel(self, sshd, *arguments):
        return subprocess.run(
            ["parallel", "--ssh", sshd.ssh_command, *arguments],
            env=sshd.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
        )

    def test_parallel_runs_jobs_on_the_node_with_the_given_path(self):
        def user_ssh_files():
            # ssh makes ~/.ssh and adds to known_hosts unless told otherwise.
            known_hosts = os.path.expanduser("~/.ssh/known_hosts")
            return os.path.isdir(os.path.dirname(known_hosts)), os.path.exists(known_hosts) and os.stat(known_hosts).st_mtime_ns

        before = user_ssh_files()
        remote_path = f"{self.bin}:/usr/bin:/bin"
        with engines.LoopbackSshd(self.folder.name, remote_path=remote_path) as sshd:
            report("sshd", sshd.bring_up_seconds)
            self.assertEqual(self.assertListensOnLoopbackOnly(sshd.pid), [("127.0.0.1", sshd.port)])
            self.assertEqual(sshd.remote_path, remote_path)

            result = self.parallel(sshd, "-k", "-S", sshd.logins(2), "probe", ":::", "x", "y", "z")
            self.assertEqual((result.stdout, result.returncode), (b"probe x\nprobe y\nprobe z\n", 0), result.stderr)

            # The remote environment as the job sees it, not only as the bring-up read it back.
            result = self.parallel(sshd, "-S", sshd.sshlogin, "--nonall", 'printf "%s" "$PATH"')
            self.assertEqual(result.stdout.decode(), remote_path, result.stderr)
        self.assertEnded([sshd.pid])
        self.assertEqual(user_ssh_files(), before)

    def test_node_without_the_program(self):
        with engines.LoopbackSshd(self.folder.name, remote_path="/usr/bin:/bin") as sshd:
            result = self.parallel(sshd, "-S", sshd.sshlogin, "probe", ":::", "x")
            self.assertEqual(result.stdout, b"")
            self.assertEqual(result.returncode, 1)  # parallel's count of failed jobs
            self.assertIn(b"probe: command not found", result.stderr)

    def test_leaving_ends_sshd_and_the_remote_commands(self):
        with engines.LoopbackSshd(self.folder.name) as sshd:
            client = subprocess.Popen(
                [*sshd.ssh_arguments(), sshd.sshlogin, f"sleep 300 & echo $! > {self.path('remote.pid')}; wait"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            self.addCleanup(client.kill)
            remote = int(self.wait_for_file("remote.pid"))
            self.assertTrue(running(remote))
        self.assertEnded([sshd.pid, remote])
        self.assertNotEqual(client.wait(timeout=10), 0)  # the connection closed under it


    def remote_sleeper(self, client, name):
        """A remote sleep started through CLIENT; its PID, once the remote shell has written it."""
        ssh = subprocess.Popen(
            [*client.ssh_arguments(), client.sshlogin, f"sleep 300 & echo $! > {self.path(name)}; wait"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        self.addCleanup(ssh.kill)
        return int(self.wait_for_file(name))

    def test_clients_get_their_own_path_and_end_only_their_own_processes(self):
        with engines.LoopbackSshd(self.folder.name) as sshd:
            clients = {}
            for name in ("a", "b"):
                node_bin = self.path(f"bin-{name}")
                self.write_program_in(node_bin, "probe", f'#!/bin/sh\nprintf "{name} %s\\n" "$1"\n')
                client = sshd.client(self.path(f"client-{name}"), remote_path=f"{node_bin}:/usr/bin:/bin")
                self.assertEqual(client.remote_path, f"{node_bin}:/usr/bin:/bin")
                clients[name] = client
            for name, client in clients.items():
                with self.subTest(client=name):
                    result = subprocess.run(
                        ["parallel", "--ssh", client.ssh_command, "-k", "-S", client.logins(2), "probe", ":::", "x", "y"],
                        env=client.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                    )
                    self.assertEqual((result.stdout, result.returncode), (f"{name} x\n{name} y\n".encode(), 0),
                                     result.stderr)
            sleepers = {name: self.remote_sleeper(client, f"{name}.pid") for name, client in clients.items()}
            self.assertEqual(clients["a"].shut_down(), [])
            self.assertEnded([sleepers["a"]])
            self.assertTrue(running(sleepers["b"]), "a client ended another's process")
            self.assertTrue(running(sshd.pid), "a client ended the engine")
        self.assertEnded([sshd.pid, sleepers["b"]])

    def test_an_engine_brought_up_by_a_process_that_ended_is_used_and_stopped_by_another(self):
        state = self.path("state.json")
        # The daemons of a process that has ended are nobody's children here.
        subprocess.run(
            [sys.executable, "-c", "import sys, engines\n"
             "engines.LoopbackSshd(sys.argv[1]).__enter__().save(sys.argv[2])", self.folder.name, state],
            cwd=os.path.dirname(os.path.abspath(__file__)), check=True, timeout=60,
        )
        sshd = engines.Engine.load(state)
        self.addCleanup(sshd.shut_down)
        self.assertTrue(running(sshd.pid))
        self.assertListensOnLoopbackOnly(sshd.pid)
        client = sshd.client(self.path("client"), remote_path=f"{self.bin}:/usr/bin:/bin")
        result = subprocess.run(["parallel", "--ssh", client.ssh_command, "-S", client.sshlogin, "probe", ":::", "x"],
                                env=client.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((result.stdout, result.returncode), (b"probe x\n", 0), result.stderr)
        remote = self.remote_sleeper(client, "remote.pid")
        self.assertEqual(engines.Engine.load(state).shut_down(), [])
        self.assertEnded([sshd.pid, remote])


class StopByPidTest(EngineTest):
    @unittest.skipIf(os.geteuid() != 0, "the engines need root")
    def test_a_daemon_is_stopped_only_while_its_start_time_matches(self):
        # A PID taken over by another process since the daemon ended is left alone.
        stand_in = subprocess.Popen(["sleep", "300"])
        self.addCleanup(stand_in.kill)
        started = engines.start_time(stand_in.pid)
        engine = engines.LoopbackSshd(self.folder.name)
        engine.daemons = [["sshd", stand_in.pid, started - 1]]
        self.assertEqual(engine.shut_down(), [])
        self.assertTrue(running(stand_in.pid))
        engine.daemons = [["sshd", stand_in.pid, started]]
        self.assertEqual(engine.shut_down(), [])
        self.assertEnded([stand_in.pid])

    @unittest.skipIf(os.geteuid() != 0, "the engines need root")
    def test_saved_state_reads_back(self):
        engine = engines.LoopbackSlurm(self.folder.name, cpus=3)
        engine.daemons = [["munged", 11, 12], ["slurmctld", 13, 14]]
        engine.pids = {"munged": 11, "slurmctld": 13}
        engine.bring_up_seconds = 1.5
        engine.save(self.path("state.json"))
        loaded = engines.Engine.load(self.path("state.json"))
        self.assertIs(type(loaded), engines.LoopbackSlurm)
        self.assertEqual((loaded.home, loaded.cpus, loaded.daemons, loaded.pids, loaded.bring_up_seconds, loaded.env),
                         (engine.home, 3, engine.daemons, engine.pids, 1.5, engine.env))


@skip_unless_installed("munged", "slurmctld", "slurmd", "sbatch", "sinfo")
class LoopbackSlurmTest(EngineTest):
    def sbatch(self, env, *arguments):
        return subprocess.run(
            ["sbatch", "--quiet", *arguments],
            env=env, cwd=self.folder.name, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
        )

    def test_array_job_runs_with_the_submitting_path(self):
        with engines.LoopbackSlurm(self.folder.name) as slurm:
            report("Slurm", slurm.bring_up_seconds)
            for daemon in ("slurmctld", "slurmd"):
                with self.subTest(daemon):
                    self.assertListensOnLoopbackOnly(slurm.pids[daemon])
            self.assertEqual(listening(slurm.pids["munged"]), [])

            env = dict(slurm.env, PATH=f"{self.bin}:{slurm.env['PATH']}")
            began = time.monotonic()
            result = self.sbatch(
                env, "--wait", "--array=0-1", f"--output={self.path('slurm-%a.out')}",
                "--wrap", f'probe "$SLURM_ARRAY_TASK_ID" > {self.path("task")}-"$SLURM_ARRAY_TASK_ID"',
            )
            print(f"array of 2 in {time.monotonic() - began:.2f} s", file=sys.stderr, end=" ")
            self.assertEqual(result.returncode, 0, result.stderr)
            for task in (0, 1):
                with self.subTest(task=task):
                    with open(self.path(f"task-{task}")) as f:
                        self.assertEqual(f.read(), f"probe {task}\n")
                    with open(self.path(f"slurm-{task}.out")) as f:
                        self.assertEqual(f.read(), "")

            # --wait gives the highest exit status of the array's tasks.
            result = self.sbatch(slurm.env, "--wait", "--array=0-2", "--output=/dev/null",
                                 "--wrap", 'exit $((SLURM_ARRAY_TASK_ID * 3))')
            self.assertEqual(result.returncode, 6, result.stderr)
        self.assertEnded(slurm.pids.values())

    def test_leaving_ends_the_daemons_and_running_jobs(self):
        with engines.LoopbackSlurm(self.folder.name) as slurm:
            result = self.sbatch(slurm.env, "--output=/dev/null",
                                 "--wrap", f"sleep 300 & echo $! > {self.path('job.pid')}; wait")
            self.assertEqual(result.returncode, 0, result.stderr)
            job = int(self.wait_for_file("job.pid"))
            self.assertTrue(running(job))
        self.assertEnded([*slurm.pids.values(), job])

    def test_clients_see_and_cancel_only_their_own_jobs(self):
        with engines.LoopbackSlurm(self.folder.name, cpus=4) as slurm:
            clients, jobs = {}, {}
            for name in ("a", "b"):
                client = slurm.client(self.path(f"client-{name}"))
                os.makedirs(client.folder)
                self.write_program_in(client.folder, "job.sh",
                                      f"#!/bin/sh\nsleep 300 & echo $! > {self.path(name)}.pid; wait\n")
                result = subprocess.run(
                    ["sbatch", "--parsable", "--output=/dev/null", os.path.join(client.folder, "job.sh")],
                    env=client.env, cwd=self.folder.name, stdin=subprocess.DEVNULL, capture_output=True,
                    timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                clients[name], jobs[name] = client, result.stdout.decode().strip()
            pids = {name: int(self.wait_for_file(f"{name}.pid")) for name in clients}
            for name, client in clients.items():
                with self.subTest(client=name):
                    self.assertEqual([line.split()[0] for line in client.jobs()], [jobs[name]])
            self.assertEqual(clients["a"].shut_down(), [])
            self.assertEnded([pids["a"]])
            deadline = time.monotonic() + 15  # a cancelled job stays in the queue while it completes
            while clients["a"].jobs():
                self.assertLess(time.monotonic(), deadline, clients["a"].jobs())
                time.sleep(0.1)
            self.assertTrue(running(pids["b"]), "a client ended another's job")
            self.assertEqual([line.split()[0] for line in clients["b"].jobs()], [jobs["b"]])
        self.assertEnded([*slurm.pids.values(), pids["b"]])


if __name__ == "__main__":
    unittest.main()
