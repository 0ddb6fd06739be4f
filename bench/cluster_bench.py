#!/usr/bin/env python3
"""Times quorbel-cluster against one quorbel run on this machine, on loopback engines.

Usage (as root, after a build): bench/cluster_bench.py [BUILD_FOLDER [DATA_FOLDER]]
  BUILD_FOLDER  the build tree (default: build)
  DATA_FOLDER   where the 1 GB inputs are generated and kept (default: BUILD_FOLDER/bench)
  ROUNDS=n      timed rounds (default 3, after one warm-up round)

Starts a throwaway sshd and a one-node Slurm cluster on 127.0.0.1 with the tests' engine module,
then times, in interleaved rounds through hyperfine (one run of every command per round, medians
over the rounds), on two inputs of about 1 GB:
  short  2,000,000 generated lines of 8-40 bytes (as the tool bench's), 20 times: records ~4x
  long   20,000 generated lines of 1,000-8,000 letters, 11 times: records ~1x the input
these commands, every one writing its records to /dev/null:
  one run                      quorbel FILE
  parallel --pipe              the one-machine recipe users try: parallel --pipe -k quorbel
  cluster ssh, 8 / 64 parts    quorbel-cluster --hosts 127.0.0.1 --ssh ... --parts N FILE
  cluster slurm, 8 / 64 parts  quorbel-cluster --slurm --parts N FILE
and prints each median, its ratio to one run, and whether every output equals one run's. Then a
resumed run: a run with 8 parts over ssh is stopped with SIGINT once 4 parts are done, and the
same command run again; its time is printed beside a full run's. Finally the engines' bring-up
times. The work folders lie beside the inputs, on the same file system as a user's would.
"""

import hashlib
import json
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "cluster"))
sys.path.insert(0, os.path.join(root, "bench"))
import engines  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
data = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "bench"))
rounds = int(os.environ.get("ROUNDS", "3"))
quorbel = os.path.join(build, "tool", "quorbel")
cluster = os.path.join(build, "tool", "quorbel-cluster")
system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def generate_inputs():
    """short.txt and long.txt of about 1 GB from the tool bench's generator, made once."""
    os.makedirs(data, exist_ok=True)
    made = {}
    for name, copies in (("short", 20), ("long", 11)):
        target = os.path.join(data, f"cluster-{name}.txt")
        made[name] = target
        if os.path.exists(target):
            continue
        import generated_lines as g

        g._state = 1  # each file from the generator's start value
        piece = os.path.join(data, "cluster-piece.txt")
        if name == "short":
            g.write_lines(piece, g.pool(bytes(range(0x20, 0x7F))), 2_000_000, lambda: 8 + g.draw(33))
        else:
            letters = bytes(range(0x41, 0x5B)) + bytes(range(0x61, 0x7B))
            g.write_lines(piece, g.pool(letters), 20_000, lambda: 1000 + g.draw(7001))
        with open(target + ".tmp", "wb") as out, open(piece, "rb") as f:
            block = f.read()
            for _ in range(copies):
                out.write(block)
        os.remove(piece)
        os.rename(target + ".tmp", target)
    return made


def digest_of(command, env, cwd):
    """MD5 of a command's standard output, and the command's status."""
    process = subprocess.Popen(command, shell=True, env=env, cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    md5 = hashlib.md5()
    for block in iter(lambda: process.stdout.read(1 << 20), b""):
        md5.update(block)
    return md5.hexdigest(), process.wait()


def hyperfine(commands, env, cwd):
    """Median seconds of each command over interleaved rounds."""
    times = {name: [] for name in commands}
    for round_number in range(rounds + 1):
        with tempfile.NamedTemporaryFile(suffix=".json") as report:
            arguments = ["hyperfine", "--runs", "1", "--style", "none", "--export-json", report.name]
            for name, command in commands.items():
                arguments += ["-n", name, command + " >/dev/null 2>&1"]
            subprocess.run(arguments, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
            results = json.load(open(report.name))["results"]
        if round_number == 0:
            continue  # warm-up: page cache, parallel's first-run files
        for result in results:
            times[result["command"]].append(result["mean"])
    return {name: statistics.median(values) for name, values in times.items()}


def resumed_run(command, env, cwd, work):
    """Seconds of a re-run after a stop once half of 8 parts are done, and of a full run."""
    start = time.monotonic()
    subprocess.run(command, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    full = time.monotonic() - start
    driver = subprocess.Popen(command, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    while sum(name.endswith(".done") for _, _, files in os.walk(work) for name in files) < 4:
        if driver.poll() is not None:
            return full, None
        time.sleep(0.01)
    os.killpg(driver.pid, signal.SIGINT)
    driver.wait()
    start = time.monotonic()
    subprocess.run(command, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return full, time.monotonic() - start


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: the engines' daemons need it")
    for program in ("hyperfine", "parallel", "sbatch"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing: apt-get install hyperfine parallel slurm-wlm munge openssh-server")
    inputs = generate_inputs()
    folder = tempfile.mkdtemp(prefix="cluster_bench_")
    os.chmod(folder, 0o755)
    node_bin = os.path.join(folder, "bin")
    os.mkdir(node_bin)
    os.symlink(quorbel, os.path.join(node_bin, "quorbel"))
    os.symlink(os.path.join(build, "tool", "quorbel-part"), os.path.join(node_bin, "quorbel-part"))
    path = node_bin + ":" + system_path
    try:
        with engines.LoopbackSshd(folder, remote_path=path) as sshd, engines.LoopbackSlurm(folder) as slurm:
            env = dict(slurm.env, PATH=path, PARALLEL_HOME=sshd.env["PARALLEL_HOME"],
                       TMPDIR=sshd.env["TMPDIR"])
            ssh = f"--hosts {sshd.sshlogin} --ssh {shlex.quote(sshd.ssh_command)}"
            for name, source in inputs.items():
                size = os.path.getsize(source)
                commands = {
                    "one run": f"{quorbel} {source}",
                    "parallel --pipe": f"parallel --pipe -k --block 10M {quorbel} < {source}",
                    "cluster ssh, 8 parts": f"{cluster} {ssh} --parts 8 {source}",
                    "cluster ssh, 64 parts": f"{cluster} {ssh} --parts 64 {source}",
                    "cluster slurm, 8 parts": f"{cluster} --slurm --parts 8 {source}",
                    "cluster slurm, 64 parts": f"{cluster} --slurm --parts 64 {source}",
                }
                reference, _ = digest_of(commands["one run"], env, data)
                same = {}
                for label, command in commands.items():
                    digest, status = digest_of(command, env, data)
                    same[label] = status == 0 and (digest == reference or label == "parallel --pipe")
                medians = hyperfine(commands, env, data)
                print(f"\n{name} lines, {size / 1e9:.2f} GB, {rounds} rounds (medians):")
                one = medians["one run"]
                for label in commands:
                    note = "" if same[label] else "   OUTPUT DIFFERS"
                    if label == "parallel --pipe":
                        note = "   (headers repeated per block: not the same output)"
                    print(f"  {label:24} {medians[label]:7.2f} s  {medians[label] / one:6.2f} x one run{note}")
            source = inputs["short"]
            work = os.path.join(data, os.path.basename(source) + ".quorbel-cluster")
            full, again = resumed_run(f"{cluster} {ssh} --parts 8 {source}", env, data, work)
            print(f"\nresume, short lines over ssh, 8 parts: full run {full:.2f} s, "
                  f"re-run after a stop at 4 of 8 parts {again if again is None else round(again, 2)} s")
            print(f"bring-up: sshd {sshd.bring_up_seconds:.2f} s, Slurm {slurm.bring_up_seconds:.2f} s")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
