"""Real job engines on loopback for the cluster tests.

LoopbackSshd runs an sshd of its own for GNU parallel's --ssh; LoopbackSlurm runs a one-node Slurm
cluster (munged, slurmctld, slurmd) for sbatch. Each is a context manager over a folder the test
owns: its files go in a subfolder there, its daemons are children of the test that listen on
127.0.0.1 only, and leaving the block stops them by PID together with every process started under
them (remote shells, slurmstepd, jobs), which are found by a variable in their environment.

An engine may outlive the process that brought it up: save() writes what another process needs to
use it or stop it, Engine.load() reads that back, and shut_down() stops the daemons by PID in any
process, each only while its start time is still the one recorded (a PID taken over by another
process is left alone). Several processes may use one engine side by side, each through a client
of its own (client()): the nodes' PATH of its choice, and a mark of its own in the environment of
whatever it starts, here and on the nodes, so that it ends its own leftovers and nobody else's.

Outside the folder they use only what cannot be avoided:
  - /run/sshd, the empty directory sshd insists on for privilege separation, is created if
    missing and left for any other sshd;
  - munged runs as the munge user of Debian's munge package, so the folder is made searchable
    (not readable) by others for munged to reach its socket there; every folder above it must be
    searchable already, as /tmp is. The munge key is a fresh one in the folder:
    /etc/munge/munge.key is neither needed nor read.
GNU parallel keeps its cache in $PARALLEL_HOME (else ~/.parallel), and its temporary files and
remote job scripts in $TMPDIR (else /tmp) on either side; LoopbackSshd points all of them into the
folder. Both engines need root, as the tests are run.
"""

import fcntl
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import time

MARK = "QUORBEL_ENGINE"  # in the environment of whatever an engine starts: its folder
CLIENT_MARK = "QUORBEL_ENGINE_CLIENT"  # and of whatever one client of it starts: the client's folder
UNSAFE_IN_CONFIGURATION = r"[\s\"'\\#,]"  # what the daemons' configuration files cannot hold


def find_program(name):
    """The path of NAME, looking in the sbin folders too, or None."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def program(name):
    found = find_program(name)
    if found is None:
        raise RuntimeError(f"{name} is not installed")
    return found


def free_port():
    """A port nothing on 127.0.0.1 listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def tail(path, count=40):
    """The last lines of a log, for an error message."""
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-count:])
    except OSError as e:
        return f"({e})"


def wait_for(condition, seconds, what, logs, daemons=()):
    """Polls CONDITION until it holds; fails with LOGS if it does not in time or a daemon exits."""
    deadline = time.monotonic() + seconds
    while not condition():
        ended = [name for name, process in daemons if process.poll() is not None]
        if ended or time.monotonic() > deadline:
            reason = f"{', '.join(ended)} exited" if ended else f"not within {seconds} s"
            shown = "".join(f"\n--- {path}\n{tail(path)}" for path in logs)
            raise RuntimeError(f"{what}: {reason}{shown}")
        time.sleep(0.05)


def process_table():
    """{pid: (parent pid, state, environment entries)} of every process that can be read."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rpartition(b")")[2].split()
            with open(f"/proc/{name}/environ", "rb") as f:
                environment = set(f.read().split(b"\0"))
        except OSError:
            continue  # ended meanwhile
        table[int(name)] = (int(fields[1]), fields[0], environment)
    return table


def marked_processes(entries, roots=()):
    """Live processes whose environment holds one of ENTRIES ("NAME=VALUE"), with their
    descendants and those of ROOTS; never this process or its ancestors."""
    table = process_table()
    wanted = {entry.encode() for entry in entries}
    found = {pid for pid, (_, state, environment) in table.items() if state != b"Z" and environment & wanted}
    found |= set(roots)
    grew = True
    while grew:
        more = {pid for pid, (parent, state, _) in table.items() if parent in found and state != b"Z"}
        grew = not more <= found
        found |= more
    pid = os.getpid()
    while pid in table:
        found.discard(pid)
        pid = table[pid][0]
    return found


def start_time(pid):
    """When PID started, in clock ticks since boot, or None if there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rpartition(b")")[2].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def alive(pid):
    """False once PID has ended, even if nobody has reaped it yet."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rpartition(b")")[2].split()[0] != b"Z"
    except OSError:
        return False


def end_processes(pids, grace):
    """SIGTERM, a bounded wait, then SIGKILL; returns the PIDs still alive after all that."""
    for sig, seconds in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + seconds
        while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        pids = [pid for pid in pids if alive(pid)]
        if not pids:
            break
    return pids


def closed_to(user, path):
    """The first folder from / down to PATH that USER (a pwd entry) cannot search, or None."""
    groups = {user.pw_gid} | set(os.getgrouplist(user.pw_name, user.pw_gid))
    parts = os.path.abspath(path).split(os.sep)
    for count in range(1, len(parts) + 1):
        folder = os.sep.join(parts[:count]) or os.sep
        status = os.stat(folder)
        if status.st_uid == user.pw_uid:
            bit = stat.S_IXUSR
        elif status.st_gid in groups:
            bit = stat.S_IXGRP
        else:
            bit = stat.S_IXOTH
        if not status.st_mode & bit:
            return folder
    return None


class Engine:
    """Daemons started in order, stopped in reverse, and a sweep for what they left behind."""

    stop_last = ()  # daemons stopped after the sweep
    kept = ("daemons", "bring_up_seconds")  # what save() writes besides the constructor's options

    def __init__(self, folder, name):
        if os.geteuid() != 0:
            raise RuntimeError(f"{type(self).__name__} needs root")
        self.home = os.path.join(os.path.abspath(folder), name)
        if re.search(UNSAFE_IN_CONFIGURATION, self.home):
            raise ValueError(f"{self.home!r}: configuration files cannot hold this path")
        self.daemons = []  # [name, pid, start time]
        self.children = {}  # pid: Popen, for the daemons this process started, to reap them
        self.bring_up_seconds = None
        self.marks = [f"{MARK}={self.home}"]

    def path(self, name):
        return os.path.join(self.home, name)

    def options(self):
        """The constructor's keyword arguments, for load()."""
        return {}

    def start(self, name, command, **options):
        with open(self.path(name + ".stderr"), "wb") as log:
            process = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,  # Ctrl-C at the terminal is for the test, not the daemons
                **options,
            )
        self.daemons.append([name, process.pid, start_time(process.pid)])
        self.children[process.pid] = process
        return process

    def started(self):
        """(name, Popen) of the daemons this process started, for wait_for()."""
        return [(name, self.children[pid]) for name, pid, _ in self.daemons if pid in self.children]

    def __enter__(self):
        os.makedirs(self.home)
        began = time.monotonic()
        try:
            self.bring_up()
        except BaseException:
            self.shut_down()
            raise
        self.bring_up_seconds = time.monotonic() - began
        return self

    def __exit__(self, kind, value, trace):
        left = self.shut_down()
        if left and kind is None:
            raise RuntimeError(f"{type(self).__name__}: still running after the stop: {left}")

    def save(self, path):
        """Writes what another process needs to use this engine or to stop it (see load())."""
        state = {"engine": type(self).__name__, "folder": os.path.dirname(self.home),
                 "options": self.options(), **{name: getattr(self, name) for name in self.kept}}
        with open(path + ".new", "w") as f:
            json.dump(state, f, indent=1)
        os.replace(path + ".new", path)

    @staticmethod
    def load(path):
        """The engine that save() wrote to PATH, as it was brought up; its daemons are not this
        process's children, and shut_down() stops them by PID."""
        with open(path) as f:
            state = json.load(f)
        kind = {kind.__name__: kind for kind in (LoopbackSshd, LoopbackSlurm)}[state.pop("engine")]
        engine = kind(state.pop("folder"), **state.pop("options"))
        vars(engine).update(state)
        return engine

    def ours(self, pid, started):
        """Whether PID is still the daemon that started at STARTED, not a process that took over its
        PID later."""
        return started is not None and start_time(pid) == started

    def stop_daemon(self, pid, started, grace=10.0):
        """Ends a daemon of this engine, and reaps it if it is this process's child; returns False
        if it would not die."""
        if self.ours(pid, started) and end_processes([pid], grace):
            return False
        if pid in self.children:
            try:
                self.children.pop(pid).wait(5)
            except subprocess.TimeoutExpired:
                return False
        return True

    def shut_down(self):
        """Stops everything; returns what could not be stopped."""
        # Taken before the daemons go, while their children are still theirs: sshd's
        # per-connection processes rewrite their environment (the process title) and carry no mark.
        daemons = {pid for _, pid, started in self.daemons if self.ours(pid, started)}
        under = marked_processes(self.marks, daemons) - daemons
        left = []
        for name, pid, started in reversed(self.daemons):
            if name not in self.stop_last and not self.stop_daemon(pid, started):
                left.append(f"{name} {pid}")
        strays = (under | marked_processes(self.marks)) - daemons
        # Jobs end on SIGTERM; slurmstepd ignores it and gets SIGKILL a second later.
        left += [f"pid {pid}" for pid in end_processes(sorted(strays), grace=1.0)]
        for name, pid, started in reversed(self.daemons):
            if name in self.stop_last and not self.stop_daemon(pid, started):
                left.append(f"{name} {pid}")
        return left


class Client:
    """One of the processes that use an engine side by side. Whatever it starts carries its mark
    (env holds it), here and on the nodes, and ends when it shuts down; the engine goes on.

    folder is the client's own: the engine's per-client files go there."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        if re.search(UNSAFE_IN_CONFIGURATION, self.folder):
            raise ValueError(f"{self.folder!r}: configuration files cannot hold this path")
        self.mark = f"{CLIENT_MARK}={self.folder}"
        self.env = dict(os.environ, **{CLIENT_MARK: self.folder})

    def shut_down(self):
        """Ends whatever still runs with this client's mark; returns what would not end."""
        return [f"pid {pid}" for pid in end_processes(sorted(marked_processes([self.mark])), grace=1.0)]


class SshClient(Client):
    """A key of its own for a LoopbackSshd, whose remote shells get remote_path as their PATH (None
    leaves sshd's default) and the client's mark. It logs in once and reads the remote PATH back.

    Attributes: sshlogin, ssh_command (one string for parallel's --ssh), remote_path (as read
    back), env (os.environ with PARALLEL_HOME in the engine's folder, TMPDIR in the client's and
    the mark: run parallel with it).
    """

    def __init__(self, sshd, folder, remote_path=None):
        super().__init__(folder)
        self.sshlogin = sshd.sshlogin
        # GNU parallel's temporary files stay in the client's folder; its cache, what it learns of
        # each host at its first run there (a second or so), in the engine's for every client.
        self.env.update(PARALLEL_HOME=sshd.path("parallel"), TMPDIR=os.path.join(self.folder, "tmp"))
        os.makedirs(self.env["TMPDIR"], exist_ok=True)
        key = os.path.join(self.folder, "ssh_key")
        subprocess.run(
            [program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", key],
            check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
        )
        # sshd takes these from the key's line (PermitUserEnvironment); its SetEnv would override
        # them, so the PATH is not there.
        settings = [self.mark]
        if remote_path is not None:
            if re.search(UNSAFE_IN_CONFIGURATION, remote_path):
                raise ValueError(f"remote_path {remote_path!r}: authorized_keys cannot hold it")
            settings.append(f"PATH={remote_path}")
        with open(key + ".pub") as f:
            public = f.read().strip()
        with open(sshd.path("authorized_keys"), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)  # other clients add theirs at the same time
            f.write(",".join(f'environment="{setting}"' for setting in settings) + f" {public}\n")
        # -F /dev/null: no ~/.ssh/config or /etc/ssh/ssh_config, and no ~/.ssh made. The host key
        # is known in advance, so nothing is ever written to a known_hosts file.
        self.ssh_command = shlex.join([
            program("ssh"), "-F", "/dev/null", "-p", str(sshd.port), "-i", key,
            "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={sshd.path('known_hosts')}",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "UpdateHostKeys=no",
            "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR",
        ])
        self.remote_path = sshd.read_remote_path(self.ssh_arguments())
        if remote_path is not None and self.remote_path != remote_path:
            raise RuntimeError(
                f"the remote shell's PATH is {self.remote_path!r}, not {remote_path!r}: "
                f"the login shell's startup files change it"
            )

    def logins(self, count):
        """The sshlogin for parallel's -S that runs COUNT jobs at a time here."""
        return f"{count}/{self.sshlogin}"

    def ssh_arguments(self):
        return shlex.split(self.ssh_command)


class LoopbackSshd(Engine):
    """An sshd on 127.0.0.1 that lets this user in with keys of its own.

    remote_path is the PATH of the remote shell, so a test can offer a node with or without a
    program; None leaves sshd's default. GNU parallel's remote side needs perl and sh on it.
    client() gives another key with a PATH of its own, for a process that uses the same sshd.

    The remote shell reads no startup files. Debian builds bash to read /etc/bash.bashrc and
    ~/.bashrc when sshd starts it, even to run a single command, and a ~/.bashrc that puts
    folders before PATH (as pyenv's and cargo's setup lines do) overrides the PATH sshd sets. Bash
    skips those files when SHLVL says it is not the outermost shell, so sshd also sets SHLVL=1.
    Each key's first login reads the remote PATH back and fails if it is not the one asked for,
    which is what a login shell with other startup files (zsh's .zshenv) would do.

    Attributes: port, pid, bring_up_seconds, and those of SshClient for the key of the bring-up:
    sshlogin, ssh_command, remote_path, env, logins(), ssh_arguments().
    """

    kept = Engine.kept + ("port", "pid", "remote_path", "ssh_command")

    def __init__(self, folder, remote_path=None):
        super().__init__(folder, "sshd")
        self.requested_path = remote_path
        self.remote_path = None
        self.port = None
        self.sshlogin = "127.0.0.1"
        self.ssh_command = None
        # The bring-up's key is a client whose folder is the engine's.
        self.env = dict(os.environ, PARALLEL_HOME=self.path("parallel"), TMPDIR=self.path("tmp"),
                        **{CLIENT_MARK: self.home})
        self.pid = None

    def options(self):
        return {"remote_path": self.requested_path}

    logins = SshClient.logins
    ssh_arguments = SshClient.ssh_arguments

    def client(self, folder, remote_path=None):
        """A key of its own (SshClient) whose remote shells get REMOTE_PATH; its files go in FOLDER."""
        return SshClient(self, folder, remote_path)

    def read_remote_path(self, ssh_arguments):
        """A real login, retried while sshd starts; the PATH the remote shell got."""
        log = self.path("sshd.log")
        deadline = time.monotonic() + 10
        while True:
            result = subprocess.run(
                [*ssh_arguments, self.sshlogin, 'printf "%s" "$PATH"'],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=15,
            )
            if result.returncode == 0 or time.monotonic() > deadline or not alive(self.pid):
                break
            time.sleep(0.1)
        if result.returncode != 0:
            raise RuntimeError(
                f"ssh to the loopback sshd failed ({result.returncode}): "
                f"{result.stderr.decode(errors='replace')}\n--- {log}\n{tail(log)}"
            )
        return result.stdout.decode()

    def bring_up(self):
        subprocess.run(
            [program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "host_key", "-f", self.path("host_key")],
            check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
        )
        open(self.path("authorized_keys"), "w").close()
        self.port = free_port()
        with open(self.path("host_key.pub")) as f:
            host_key = f.read().split()[:2]
        with open(self.path("known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {' '.join(host_key)}\n")
        os.makedirs(self.path("remote-tmp"))  # parallel's remote side writes job scripts there

        settings = ["SHLVL=1", f"TMPDIR={self.path('remote-tmp')}", f"{MARK}={self.home}"]
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(self.path("sshd_config"), "w") as f:
            f.write(
                f"ListenAddress 127.0.0.1\n"
                f"Port {self.port}\n"
                f"HostKey {self.path('host_key')}\n"
                f"PidFile {self.path('sshd.pid')}\n"
                f"AuthorizedKeysFile {self.path('authorized_keys')}\n"
                f"AllowUsers {user}\n"
                f"PermitRootLogin prohibit-password\n"
                f"AuthenticationMethods publickey\n"
                f"PasswordAuthentication no\n"
                f"KbdInteractiveAuthentication no\n"
                # The folder is under /tmp, which StrictModes rejects.
                f"StrictModes no\n"
                # Without PAM, /etc/environment and the session modules stay out of it.
                f"UsePAM no\n"
                # Each client's PATH and mark come with its key; nothing else may be set that way.
                f"PermitUserEnvironment PATH,{CLIENT_MARK}\n"
                f"SetEnv {' '.join(settings)}\n"
                f"UseDNS no\n"
                f"PrintMotd no\n"
                f"PrintLastLog no\n"
                f"X11Forwarding no\n"
                f"AllowAgentForwarding no\n"
                f"AllowTcpForwarding no\n"
                # parallel opens one connection per job slot at once; the default 10 drops some.
                f"MaxStartups 200\n"
                f"MaxSessions 200\n"
                f"Subsystem sftp internal-sftp\n"
            )

        # sshd checks for its privilege separation directory even when it never chroots there.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        log = self.path("sshd.log")
        process = self.start(
            "sshd", [program("sshd"), "-D", "-f", self.path("sshd_config"), "-E", log],
            env=dict(os.environ, **{MARK: self.home}),
        )
        self.pid = process.pid
        wait_for(lambda: accepts_connections(self.port), 10, "sshd does not listen", [log], self.started())

        own = SshClient(self, self.home, self.requested_path)
        self.ssh_command, self.remote_path = own.ssh_command, own.remote_path


class LoopbackSlurm(Engine):
    """A one-node Slurm cluster on 127.0.0.1, with a munged of its own.

    Jobs run as the submitting user with the submitting environment (sbatch's default
    --export=ALL), so the PATH of the environment sbatch runs in is the jobs' PATH.

    cpus is the node's CPU count, by default the machine's; it may be more than the machine has.
    Whatever still runs with env when the block ends is ended with the cluster. client() gives
    another process an env of its own for the same cluster (SlurmClient).

    Attributes: env (os.environ without inherited SLURM_ and SBATCH_ settings, with SLURM_CONF:
    run sbatch, squeue, sinfo with it), partition, node, conf (slurm.conf), pids ({daemon: pid}),
    bring_up_seconds.
    """

    kept = Engine.kept + ("pids",)

    stop_last = ("munged",)  # slurmd and slurmctld may still authenticate while stopping

    def __init__(self, folder, cpus=None):
        super().__init__(folder, "slurm")
        self.partition = "loopback"
        self.node = socket.gethostname().split(".")[0]
        self.cpus = cpus or os.cpu_count() or 1
        self.conf = self.path("slurm.conf")
        self.marks.append(f"SLURM_CONF={self.conf}")
        # Settings for another cluster (a CI runner inside a Slurm job) must not reach the clients.
        prefixes = ("SLURM_", "SBATCH_", "SALLOC_", "SRUN_", "SQUEUE_", "SINFO_", "SCONTROL_", "SCANCEL_")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(prefixes)}
        self.env.update({"SLURM_CONF": self.conf, MARK: self.home})
        self.pids = {}

    def options(self):
        return {"cpus": self.cpus}

    def client(self, folder):
        """An env of its own (SlurmClient) for a process that submits to this cluster."""
        return SlurmClient(self, folder)

    def bring_up(self):
        self.start_munged()
        controller_port, node_port = free_port(), free_port()
        while node_port == controller_port:
            node_port = free_port()
        for name in ("state", "spool"):
            os.makedirs(self.path(name))
        with open("/proc/meminfo") as f:
            memory = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1)) // 1024
        with open(self.conf, "w") as f:
            f.write(
                f"ClusterName=loopback\n"
                f"SlurmctldHost={self.node}(127.0.0.1)\n"
                f"SlurmctldPort={controller_port}\n"
                f"SlurmdPort={node_port}\n"
                # Bind to the configured addresses (127.0.0.1), not to every address.
                f"CommunicationParameters=NoCtldInAddrAny,NoInAddrAny\n"
                f"SlurmUser=root\n"
                f"SlurmdUser=root\n"
                f"AuthType=auth/munge\n"
                f"CredType=cred/munge\n"
                f"AuthInfo=socket={self.munge_socket}\n"
                f"StateSaveLocation={self.path('state')}\n"
                f"SlurmdSpoolDir={self.path('spool')}\n"
                f"SlurmctldPidFile={self.path('slurmctld.pid')}\n"
                f"SlurmdPidFile={self.path('slurmd.pid')}\n"
                f"SlurmctldLogFile={self.path('slurmctld.log')}\n"
                f"SlurmdLogFile={self.path('slurmd.log')}\n"
                f"ProctrackType=proctrack/linuxproc\n"
                f"TaskPlugin=task/none\n"
                f"JobAcctGatherType=jobacct_gather/none\n"
                f"AccountingStorageType=accounting_storage/none\n"
                f"JobCompType=jobcomp/none\n"
                f"MpiDefault=none\n"
                f"SchedulerType=sched/backfill\n"
                # A test's array tasks start as soon as CPUs are free, not at the next periodic
                # pass (batch jobs wait up to 3 s by default, the main loop runs every 60 s).
                f"SchedulerParameters=batch_sched_delay=0,sched_interval=1,bf_interval=1\n"
                f"SelectType=select/cons_tres\n"
                f"SelectTypeParameters=CR_CPU\n"
                # Without it slurmctld complains that /bin/mail is missing.
                f"MailProg=/bin/true\n"
                f"ReturnToService=2\n"
                # sbatch --wait polls every 2 s while MinJobAge is under 6; from 6 on it backs off
                # to 8 and 32 s, and a 3-second job takes 10 s to be seen finished.
                f"MinJobAge=4\n"
                f"KillWait=2\n"
                f"MessageTimeout=5\n"
                f"SlurmctldTimeout=30\n"
                f"SlurmdTimeout=30\n"
                # The node is what this file says, whatever slurmd counts.
                f"SlurmdParameters=config_overrides\n"
                f"NodeName={self.node} NodeAddr=127.0.0.1 CPUs={self.cpus} "
                f"RealMemory={max(1, memory // 2)} State=UNKNOWN\n"
                f"PartitionName={self.partition} Nodes={self.node} Default=YES State=UP MaxTime=INFINITE\n"
            )
        logs = [self.path(n) for n in ("slurmctld.stderr", "slurmctld.log", "slurmd.stderr", "slurmd.log")]
        controller = self.start("slurmctld", [program("slurmctld"), "-D", "-f", self.conf], env=self.env)
        node = self.start("slurmd", [program("slurmd"), "-D", "-f", self.conf, "-N", self.node], env=self.env)
        self.pids.update(slurmctld=controller.pid, slurmd=node.pid)
        # sinfo takes 4 s to give up on a slurmctld that does not listen yet.
        wait_for(lambda: accepts_connections(controller_port), 20, "slurmctld does not listen", logs, self.started())
        wait_for(lambda: self.node_state() == "idle", 20, "the node does not come up idle", logs, self.started())

    def start_munged(self):
        try:
            munge = pwd.getpwnam("munge")
        except KeyError:
            raise RuntimeError("no munge user: install the munge package") from None
        folder = self.path("munge")
        # munged, as munge, must search every folder on the way to its socket, and owns its own.
        for above in (os.path.dirname(self.home), self.home):
            os.chmod(above, os.stat(above).st_mode & 0o7777 | 0o111)
        closed = closed_to(munge, os.path.dirname(os.path.dirname(self.home)))
        if closed:
            raise RuntimeError(f"munged runs as munge, which cannot search {closed}: use a folder it can reach")
        os.makedirs(folder, mode=0o755)
        os.chown(folder, munge.pw_uid, munge.pw_gid)
        key = os.path.join(folder, "munge.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(os.urandom(128))  # what mungekey writes: 1024 random bits
        os.chown(key, munge.pw_uid, munge.pw_gid)
        self.munge_socket = os.path.join(folder, "munge.socket")
        process = self.start(
            "munged",
            [
                program("munged"), "--foreground",
                f"--socket={self.munge_socket}",
                f"--key-file={key}",
                f"--pid-file={os.path.join(folder, 'munged.pid')}",
                f"--log-file={os.path.join(folder, 'munged.log')}",
                f"--seed-file={os.path.join(folder, 'munged.seed')}",
            ],
            user=munge.pw_uid, group=munge.pw_gid, extra_groups=[],
        )
        self.pids["munged"] = process.pid
        wait_for(
            lambda: os.path.exists(self.munge_socket), 10, "munged makes no socket",
            [self.path("munged.stderr")], [("munged", process)],
        )

    def node_state(self):
        """The node's state as sinfo gives it, or None while slurmctld does not answer."""
        try:
            result = subprocess.run(
                [program("sinfo"), "--noheader", "--Node", "--format=%t", f"--nodes={self.node}"],
                env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=10,
            )
        except subprocess.TimeoutExpired:
            return None
        return result.stdout.decode().strip() if result.returncode == 0 else None


class SlurmClient(Client):
    """A submitter to a LoopbackSlurm. Its jobs are told from other clients' by their batch
    script, which must lie in the client's folder; they run with env (sbatch's default
    --export=ALL), so their processes carry the mark, and shutting down cancels them first.

    Attributes: env (the cluster's env with the mark: run sbatch, squeue, scancel with it).
    """

    def __init__(self, slurm, folder):
        super().__init__(folder)
        self.env = dict(slurm.env, **{CLIENT_MARK: self.folder})

    def jobs(self):
        """The queue's lines (job ID and batch script) of this client's jobs."""
        queue = subprocess.run(
            [program("squeue"), "--noheader", "--format=%F %o"],
            env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30, check=True,
        )
        inside = re.compile(r"\d+ " + re.escape(self.folder + os.sep))
        return [line for line in queue.stdout.decode(errors="replace").splitlines() if inside.match(line)]

    def cancel_jobs(self):
        try:
            jobs = sorted({line.split()[0] for line in self.jobs()})
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
            return  # no controller answers: the cluster is down, and its jobs with it
        if jobs:
            subprocess.run([program("scancel"), *jobs], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)

    def shut_down(self):
        self.cancel_jobs()
        return super().shut_down()
