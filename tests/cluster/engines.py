"""Real job engines on loopback for the cluster tests.

LoopbackSshd runs an sshd of its own for GNU parallel's --ssh; LoopbackSlurm runs a one-node Slurm
cluster (munged, slurmctld, slurmd) for sbatch. Each is a context manager over a folder the test
owns: its files go in a subfolder there, its daemons are children of the test that listen on
127.0.0.1 only, and leaving the block stops them by PID together with every process started under
them (remote shells, slurmstepd, jobs), which are found by a variable in their environment.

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


def stop_daemon(process, grace=10.0):
    """Ends a daemon we started and reaps it; returns False if it would not die."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                return False
    return True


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

    def __init__(self, folder, name):
        if os.geteuid() != 0:
            raise RuntimeError(f"{type(self).__name__} needs root")
        self.home = os.path.join(os.path.abspath(folder), name)
        if re.search(r"[\s\"'\\#,]", self.home):
            raise ValueError(f"{self.home!r}: configuration files cannot hold this path")
        os.makedirs(self.home)
        self.daemons = []  # (name, Popen)
        self.bring_up_seconds = None
        self.marks = [f"{MARK}={self.home}"]

    def path(self, name):
        return os.path.join(self.home, name)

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
        self.daemons.append((name, process))
        return process

    def __enter__(self):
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

    def shut_down(self):
        """Stops everything; returns what could not be stopped."""
        # Taken before the daemons go, while their children are still theirs: sshd's
        # per-connection processes rewrite their environment (the process title) and carry no mark.
        daemons = {process.pid for _, process in self.daemons}
        started = marked_processes(self.marks, daemons) - daemons
        left = []
        for name, process in reversed(self.daemons):
            if name in self.stop_last:
                continue
            if not stop_daemon(process):
                left.append(f"{name} {process.pid}")
        strays = (started | marked_processes(self.marks)) - daemons
        # Jobs end on SIGTERM; slurmstepd ignores it and gets SIGKILL a second later.
        left += [f"pid {pid}" for pid in end_processes(sorted(strays), grace=1.0)]
        for name, process in reversed(self.daemons):
            if name in self.stop_last and not stop_daemon(process):
                left.append(f"{name} {process.pid}")
        return left


class LoopbackSshd(Engine):
    """An sshd on 127.0.0.1 that lets this user in with a key of its own.

    remote_path is the PATH of the remote shell, so a test can offer a node with or without a
    program; None leaves sshd's default. GNU parallel's remote side needs perl and sh on it.

    The remote shell reads no startup files. Debian builds bash to read /etc/bash.bashrc and
    ~/.bashrc when sshd starts it, even to run a single command, and a ~/.bashrc that puts
    folders before PATH (as pyenv's and cargo's setup lines do) overrides sshd's SetEnv PATH. Bash
    skips those files when SHLVL says it is not the outermost shell, so sshd also sets SHLVL=1.
    The bring-up reads the remote PATH back and fails if it is not remote_path, which is what a
    login shell with other startup files (zsh's .zshenv) would do.

    Attributes: port, sshlogin, ssh_command (one string for parallel's --ssh), remote_path (as
    read back), env (os.environ with PARALLEL_HOME and TMPDIR in the folder: run parallel with
    it), pid, bring_up_seconds.
    """

    def __init__(self, folder, remote_path=None):
        super().__init__(folder, "sshd")
        self.requested_path = remote_path
        self.remote_path = None
        self.port = None
        self.sshlogin = "127.0.0.1"
        self.ssh_command = None
        # GNU parallel's cache and its temporary files here stay in the folder too.
        self.env = dict(os.environ, PARALLEL_HOME=self.path("parallel"), TMPDIR=self.path("tmp"))
        self.pid = None

    def logins(self, count):
        """The sshlogin for parallel's -S that runs COUNT jobs at a time here."""
        return f"{count}/{self.sshlogin}"

    def ssh_arguments(self):
        return shlex.split(self.ssh_command)

    def bring_up(self):
        for key in ("host_key", "user_key"):
            subprocess.run(
                [program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", self.path(key)],
                check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
            )
        os.rename(self.path("user_key.pub"), self.path("authorized_keys"))
        self.port = free_port()
        with open(self.path("host_key.pub")) as f:
            host_key = f.read().split()[:2]
        with open(self.path("known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {' '.join(host_key)}\n")
        os.makedirs(self.path("tmp"))
        os.makedirs(self.path("remote-tmp"))  # parallel's remote side writes job scripts there

        settings = ["SHLVL=1", f"TMPDIR={self.path('remote-tmp')}", f"{MARK}={self.home}"]
        if self.requested_path is not None:
            if re.search(r"[\s\"'\\]", self.requested_path):
                raise ValueError(f"remote_path {self.requested_path!r}: sshd_config cannot hold it")
            settings.insert(0, f"PATH={self.requested_path}")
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
                f"PermitUserEnvironment no\n"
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
        # -F /dev/null: no ~/.ssh/config or /etc/ssh/ssh_config, and no ~/.ssh made. The host key
        # is known in advance, so nothing is ever written to a known_hosts file.
        self.ssh_command = shlex.join([
            program("ssh"), "-F", "/dev/null", "-p", str(self.port), "-i", self.path("user_key"),
            "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={self.path('known_hosts')}",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "UpdateHostKeys=no",
            "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR",
        ])

        # sshd checks for its privilege separation directory even when it never chroots there.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        log = self.path("sshd.log")
        process = self.start(
            "sshd", [program("sshd"), "-D", "-f", self.path("sshd_config"), "-E", log],
            env=dict(os.environ, **{MARK: self.home}),
        )
        self.pid = process.pid
        daemons = [("sshd", process)]
        wait_for(lambda: accepts_connections(self.port), 10, "sshd does not listen", [log], daemons)

        # A real login, which also reads back the PATH the remote shell got.
        deadline = time.monotonic() + 10
        while True:
            result = subprocess.run(
                [*self.ssh_arguments(), self.sshlogin, 'printf "%s" "$PATH"'],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=15,
            )
            if result.returncode == 0 or time.monotonic() > deadline or process.poll() is not None:
                break
            time.sleep(0.1)
        if result.returncode != 0:
            raise RuntimeError(
                f"ssh to the loopback sshd failed ({result.returncode}): "
                f"{result.stderr.decode(errors='replace')}\n--- {log}\n{tail(log)}"
            )
        self.remote_path = result.stdout.decode()
        if self.requested_path is not None and self.remote_path != self.requested_path:
            raise RuntimeError(
                f"the remote shell's PATH is {self.remote_path!r}, not {self.requested_path!r}: "
                f"the login shell's startup files change it"
            )


class LoopbackSlurm(Engine):
    """A one-node Slurm cluster on 127.0.0.1, with a munged of its own.

    Jobs run as the submitting user with the submitting environment (sbatch's default
    --export=ALL), so the PATH of the environment sbatch runs in is the jobs' PATH.

    cpus is the node's CPU count, by default the machine's; it may be more than the machine has.
    Whatever still runs with env when the block ends is ended with the cluster.

    Attributes: env (os.environ without inherited SLURM_ and SBATCH_ settings, with SLURM_CONF:
    run sbatch, squeue, sinfo with it), partition, node, conf (slurm.conf), pids ({daemon: pid}),
    bring_up_seconds.
    """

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
        wait_for(lambda: accepts_connections(controller_port), 20, "slurmctld does not listen", logs, self.daemons)
        wait_for(lambda: self.node_state() == "idle", 20, "the node does not come up idle", logs, self.daemons)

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
