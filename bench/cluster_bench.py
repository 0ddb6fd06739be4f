#!/usr/bin/env python3
"""Times quorbel-cluster against one quorbel run on this machine, on loopback engines.

Usage (as root, after a build): bench/cluster_bench.py [BUILD_FOLDER [DATA_FOLDER]]
  BUILD_FOLDER  the build tree (default: build)
  DATA_FOLDER   where the inputs are generated and kept, and the records written; a local disk,
                not tmpfs (default: BUILD_FOLDER/bench)
  ROUNDS=n      timed rounds (default 3, after one warm-up round)
  SIZE_MB=n     inputs of about n MB instead of 1 GB, in files of their own (for a quick trial)
  DEVNULL=0     leave out the /dev/null tables (both inputs)

Starts a throwaway sshd and a one-node Slurm cluster on 127.0.0.1 with the tests' engine module,
then times, in interleaved rounds through hyperfine (one run of every command per round, medians
over the rounds), on inputs of about 1 GB:
  short  2,000,000 generated lines of 8-40 bytes (as the tool bench's), 20 times: records ~4x
  long   20,000 generated lines of 1,000-8,000 letters, 11 times: records ~1x the input

1. On short lines, these commands, each writing its records to a new regular file in
   DATA_FOLDER (removed, then sync, before each run, outside the timing):
     one run                        quorbel FILE > OUT
     --output, ssh, 8 / 64 parts    quorbel-cluster --hosts HOSTS --ssh ... --parts N --output OUT FILE
     --output, Slurm, 8 parts       quorbel-cluster --slurm --parts 8 --output OUT FILE
     stdout, ssh, 8 parts           quorbel-cluster --hosts HOSTS --ssh ... --parts 8 FILE > OUT
   over ssh with two node names, HOSTS 127.0.0.1,localhost (two names: parallel takes equal
   sshlogins for one host and would run their jobs one after another), which the targets are for,
   and with one, 127.0.0.1, for comparison; with each median, its ratio to one run and the
   ratio's target, and whether each output of the warm-up round equals one run's (MD5 of the
   files).
2. The bytes written by the driver and every process it starts and reaps, with 8 parts, for
   --output over ssh and Slurm and for stdout over ssh: the driver runs under a small python3
   parent of its own, which reads its /proc/self/io before starting it and after reaping it
   (Linux adds a reaped child's counts, with those of whatever it reaped, to its parent's):
   wchar, write_bytes and cancelled_write_bytes (dirty pages dropped by a truncation or a removal
   before write-back, charged to whoever truncates or removes). GNU parallel checks that its
   TMPDIR is not full by writing 8,193 bytes to a temporary file and truncating it, again and
   again while it runs: those bytes are in wchar and write_bytes, and cancelled; the Slurm run
   has no parallel. The nodes' processes are the remote sshd's or Slurm's children, not the
   driver's, and are not counted: the driver moves no records.
3. The size pass's share of those --output runs: the jobs count only the parts that later jobs
   need; the runs keep their run folders, whose .size marks name those parts; their bytes at the
   rate of a count of the whole input (`quorbel-part range FILE 0 SIZE --size`, also fed to the
   model) give the seconds.
4. Unless DEVNULL=0, the earlier comparison on both inputs, every command to /dev/null: one run,
   `parallel --pipe -k quorbel` (the one-machine recipe users try; its headers repeat per block),
   and stdout over ssh and Slurm with 8 and 64 parts.
5. A resumed --output run over ssh with 8 parts, stopped with SIGINT once 4 parts are placed and
   run again, beside a full run; the engines' bring-up times; and cluster_model.py with the
   rates measured here, drawn into DATA_FOLDER/cluster_model.svg.
The work folders lie beside the inputs, on the same file system as a user's would.
"""

import hashlib
import json
import os
import re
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
size_mb = int(os.environ["SIZE_MB"]) if os.environ.get("SIZE_MB") else None
devnull_tables = os.environ.get("DEVNULL", "1") != "0"
quorbel = os.path.join(build, "tool", "quorbel")
cluster = os.path.join(build, "tool", "quorbel-cluster")
part_program = os.path.join(build, "tool", "quorbel-part")
system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
HEADER_BYTES = len(b"TEXT|LEN|MD5|SHA1\r\n")
# The driver's own writes with --output: the header, plus room for its run folder's bookkeeping,
# the engines' job scripts and logs, and its progress lines.
DRIVER_BYTES_TARGET = HEADER_BYTES + (1 << 20)
FILE_TARGETS = {  # ratio to one run, at most
    "--output, ssh x2, 8 parts": 1.5,
    "--output, ssh x2, 64 parts": 2.5,
    "--output, Slurm, 8 parts": 2.5,
    "stdout, ssh x2, 8 parts": 2.0,
}


def second_node_name(sshd):
    """"localhost" as a second name of the loopback sshd, its host key known under that name."""
    with open(sshd.path("host_key.pub")) as f:
        key = " ".join(f.read().split()[:2])
    with open(sshd.path("known_hosts"), "a") as f:
        f.write(f"[localhost]:{sshd.port} {key}\n")
    return "localhost"


def generate_inputs(names):
    """The inputs NAMES (short, long) from the tool bench's generator, made once. A piece of
    generated lines is repeated; SIZE_MB scales the repeats, and the piece too below one repeat."""
    os.makedirs(data, exist_ok=True)
    made = {}
    for name, lines, copies in (("short", 2_000_000, 20), ("long", 20_000, 11)):
        if name not in names:
            continue
        tag = "" if size_mb is None else f"-{size_mb}MB"
        target = os.path.join(data, f"cluster-{name}{tag}.txt")
        made[name] = target
        if os.path.exists(target):
            continue
        if size_mb is not None:
            total = max(1, round(lines * copies * size_mb / 1000))
            lines = min(lines, total)
            copies = max(1, round(total / lines))
        import generated_lines as g

        g._state = 1  # each file from the generator's start value
        piece = os.path.join(data, "cluster-piece.txt")
        if name == "short":
            g.write_lines(piece, g.pool(bytes(range(0x20, 0x7F))), lines, lambda: 8 + g.draw(33))
        else:
            letters = bytes(range(0x41, 0x5B)) + bytes(range(0x61, 0x7B))
            g.write_lines(piece, g.pool(letters), lines, lambda: 1000 + g.draw(7001))
        with open(target + ".tmp", "wb") as out, open(piece, "rb") as f:
            block = f.read()
            for _ in range(copies):
                out.write(block)
        os.remove(piece)
        os.rename(target + ".tmp", target)
    return made


def file_digest(path):
    """MD5 and size of a file, or None if there is none."""
    md5 = hashlib.md5()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(8 << 20), b""):
                md5.update(block)
    except FileNotFoundError:
        return None
    return md5.hexdigest(), os.path.getsize(path)


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def digest_of(command, env, cwd):
    """MD5 of a command's standard output, and the command's status."""
    process = subprocess.Popen(command, shell=True, env=env, cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    md5 = hashlib.md5()
    for block in iter(lambda: process.stdout.read(1 << 20), b""):
        md5.update(block)
    return md5.hexdigest(), process.wait()


def hyperfine_once(name, command, env, cwd, prepare=None):
    """Seconds of one run of COMMAND through hyperfine."""
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        arguments = ["hyperfine", "--runs", "1", "--style", "none", "--export-json", report.name]
        if prepare:
            arguments += ["--prepare", prepare]
        subprocess.run(arguments + [f"--command-name={name}", command], env=env, cwd=cwd, check=True,
                       stdout=subprocess.DEVNULL)
        return json.load(open(report.name))["results"][0]["mean"]


def hyperfine(commands, env, cwd):
    """Median seconds of each command over interleaved rounds, output to /dev/null."""
    times = {name: [] for name in commands}
    for round_number in range(rounds + 1):
        with tempfile.NamedTemporaryFile(suffix=".json") as report:
            arguments = ["hyperfine", "--runs", "1", "--style", "none", "--export-json", report.name]
            for name, command in commands.items():
                arguments += [f"--command-name={name}", command + " >/dev/null 2>&1"]
            subprocess.run(arguments, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
            results = json.load(open(report.name))["results"]
        if round_number == 0:
            continue  # warm-up: page cache, parallel's first-run files
        for result in results:
            times[result["command"]].append(result["mean"])
    return {name: statistics.median(values) for name, values in times.items()}


def time_to_file(commands, out, env, cwd):
    """Median seconds of each command writing OUT over interleaved rounds, and the MD5 and size
    of each command's OUT in the warm-up round (None: no file)."""
    times = {name: [] for name in commands}
    outputs = {}
    # One hyperfine call per run, so that OUT is checked and removed between runs, outside the
    # timing; the sync leaves no write-back of an earlier run to slow this one.
    prepare = f"rm -f {shlex.quote(out)} && sync"
    for round_number in range(rounds + 1):
        for name, command in commands.items():
            print(f"\r  round {round_number} of {rounds}: {name:28}", end="", file=sys.stderr, flush=True)
            seconds = hyperfine_once(name, command + " 2>/dev/null", env, cwd, prepare)
            if round_number == 0:
                outputs[name] = file_digest(out)  # warm-up: the page cache, and the check
            else:
                times[name].append(seconds)
            remove(out)
    print(file=sys.stderr)
    return {name: statistics.median(values) for name, values in times.items()}, outputs


# The parent whose /proc/self/io counts the driver: a python3 of its own, so that nothing this
# bench reaped (hyperfine, the engines' daemons at the end) is in its counts. It runs ARGV with
# standard output into OUT_PATH and standard error into ERR_PATH and prints the differences.
IO_PARENT = r"""
import json, subprocess, sys, time

def counts():
    with open("/proc/self/io") as f:
        return {key: int(value) for key, value in (line.split(":") for line in f)}

out_path, err_path, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(out_path, "wb") as out, open(err_path, "wb") as err:
    before = counts()
    start = time.monotonic()
    status = subprocess.Popen(argv, stdout=out, stderr=err).wait()
    seconds = time.monotonic() - start
    after = counts()
counted = ("wchar", "write_bytes", "cancelled_write_bytes")
print(json.dumps(dict({key: after[key] - before[key] for key in counted},
                      status=status, seconds=seconds)))
"""


def counted_run(argv, stdout_path, stderr_path, env, cwd):
    """Status, wall seconds, wchar, write_bytes and cancelled_write_bytes of ARGV and whatever
    it reaped."""
    answer = subprocess.run([sys.executable, "-c", IO_PARENT, stdout_path, stderr_path, *argv],
                            env=env, cwd=cwd, check=True, capture_output=True)
    return json.loads(answer.stdout)


def counted_share(data, source):
    """The parts a kept run counted (.size marks) and their input bytes, from its run folder."""
    work = os.path.join(data, os.path.basename(source) + ".quorbel-cluster")
    (run,) = [os.path.join(work, name) for name in os.listdir(work) if name.startswith("run-")]
    with open(os.path.join(run, "plan")) as f:
        lengths = {int(words[1]): int(words[3]) for words in (line.split() for line in f)
                   if words and words[0] == "part"}
    counted = sorted(int(name[5:11]) for name in os.listdir(run) if re.fullmatch(r"part-\d{6}\.size", name))
    return ",".join(map(str, counted)), sum(lengths[k] for k in counted)


def resumed_run(command, env, cwd, work, out):
    """Seconds of a --output re-run after a stop once half of 8 parts are placed, and of a full
    run."""
    remove(out)
    start = time.monotonic()
    subprocess.run(command, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    full = time.monotonic() - start
    remove(out)
    driver = subprocess.Popen(command, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    while sum(name.endswith(".placed") for _, _, files in os.walk(work) for name in files) < 4:
        if driver.poll() is not None:
            return full, None, None
        time.sleep(0.01)
    os.killpg(driver.pid, signal.SIGINT)
    driver.wait()
    start = time.monotonic()
    subprocess.run(command, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    again = time.monotonic() - start
    result = file_digest(out)
    remove(out)
    return full, again, result


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: the engines' daemons need it")
    for program in ("hyperfine", "parallel", "sbatch"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing: apt-get install hyperfine parallel slurm-wlm munge openssh-server")
    inputs = generate_inputs(("short", "long") if devnull_tables else ("short",))
    if subprocess.run(["stat", "-f", "-c", "%T", data], capture_output=True, text=True).stdout.strip() == "tmpfs":
        print(f"warning: {data} is tmpfs: the file rows time memory, not a disk", file=sys.stderr)
    folder = tempfile.mkdtemp(prefix="cluster_bench_")
    os.chmod(folder, 0o755)
    node_bin = os.path.join(folder, "bin")
    os.mkdir(node_bin)
    os.symlink(quorbel, os.path.join(node_bin, "quorbel"))
    os.symlink(part_program, os.path.join(node_bin, "quorbel-part"))
    path = node_bin + ":" + system_path
    source = inputs["short"]
    size = os.path.getsize(source)
    out = os.path.join(data, os.path.basename(source)[:-len(".txt")] + ".records")
    q = shlex.quote
    try:
        with engines.LoopbackSshd(folder, remote_path=path) as sshd, engines.LoopbackSlurm(folder) as slurm:
            env = dict(slurm.env, PATH=path, PARALLEL_HOME=sshd.env["PARALLEL_HOME"],
                       TMPDIR=sshd.env["TMPDIR"])
            ssh_argv = ["--hosts", sshd.sshlogin, "--ssh", sshd.ssh_command]
            ssh = " ".join(q(word) for word in ssh_argv)
            two_argv = ["--hosts", f"{sshd.sshlogin},{second_node_name(sshd)}", "--ssh", sshd.ssh_command]
            two = " ".join(q(word) for word in two_argv)

            # 1. Records to a file.
            commands = {
                "one run": f"{quorbel} {q(source)} > {q(out)}",
                "--output, ssh x2, 8 parts": f"{cluster} {two} --parts 8 --output {q(out)} {q(source)} >/dev/null",
                "--output, ssh x1, 8 parts": f"{cluster} {ssh} --parts 8 --output {q(out)} {q(source)} >/dev/null",
                "--output, ssh x2, 64 parts": f"{cluster} {two} --parts 64 --output {q(out)} {q(source)} >/dev/null",
                "--output, ssh x1, 64 parts": f"{cluster} {ssh} --parts 64 --output {q(out)} {q(source)} >/dev/null",
                "--output, Slurm, 8 parts": f"{cluster} --slurm --parts 8 --output {q(out)} {q(source)} >/dev/null",
                "stdout, ssh x2, 8 parts": f"{cluster} {two} --parts 8 {q(source)} > {q(out)}",
                "stdout, ssh x1, 8 parts": f"{cluster} {ssh} --parts 8 {q(source)} > {q(out)}",
            }
            medians, outputs = time_to_file(commands, out, env, data)
            reference = outputs["one run"]
            record_bytes = reference[1] if reference else 0
            one = medians["one run"]
            print(f"\nshort lines, {size / 1e9:.2f} GB, {record_bytes / 1e9:.2f} GB of records to a new "
                  f"file in {data}, {rounds} rounds (medians):")
            for label in commands:
                ratio = medians[label] / one
                note = ""
                if label in FILE_TARGETS:
                    limit = FILE_TARGETS[label]
                    note = f"   target <= {limit:.1f} x: {verdict(ratio, limit)}"
                if outputs[label] is None or outputs[label] != reference:
                    note += "   OUTPUT DIFFERS"
                print(f"  {label:26} {medians[label]:7.2f} s  {ratio:6.2f} x one run{note}")
            same = all(outputs[label] == reference for label in commands) and reference is not None
            print("  outputs of the warm-up round: " + (
                f"every one equals one run's (MD5 {reference[0]})" if same else "NOT ALL EQUAL one run's"))

            # 2. and 3. Bytes written by the driver, and the size pass's share.
            print("\nbytes written by the driver and the processes it reaped (/proc/self/io of its "
                  "parent), short lines, 8 parts:")
            print(f"  {'':16} {'wchar':>13} {'write_bytes':>13} {'cancelled':>13} {'stderr':>7}  "
                  f"(records {record_bytes:,})")
            err_path = os.path.join(folder, "driver.err")
            counted_runs = {
                "--output, ssh x2": ([cluster, *two_argv, "--parts", "8", "--keep", "--output", out, source],
                                     os.devnull),
                "--output, Slurm": ([cluster, "--slurm", "--parts", "8", "--keep", "--output", out, source],
                                    os.devnull),
                "stdout, ssh x2": ([cluster, *two_argv, "--parts", "8", source], out),
            }
            phases = {}
            for label, (argv, stdout_path) in counted_runs.items():
                remove(out)
                subprocess.run(["sync"], check=True)
                counts = counted_run(argv, stdout_path, err_path, env, data)
                with open(err_path, errors="replace") as f:
                    err_text = f.read()
                ok = counts["status"] == 0 and file_digest(out) == reference
                remove(out)
                line = (f"  {label:16} {counts['wchar']:>13,} {counts['write_bytes']:>13,} "
                        f"{counts['cancelled_write_bytes']:>13,} {len(err_text.encode()):>7,}")
                if label.startswith("--output"):
                    phases[label] = (counted_share(data, source), counts["seconds"])
                    shutil.rmtree(os.path.join(data, os.path.basename(source) + ".quorbel-cluster"))
                    line += (f"  target <= {DRIVER_BYTES_TARGET:,} (header + 1 MiB): wchar "
                             f"{verdict(counts['wchar'], DRIVER_BYTES_TARGET)}, write_bytes "
                             f"{verdict(counts['write_bytes'], DRIVER_BYTES_TARGET)}")
                if not ok:
                    line += "   RUN FAILED OR OUTPUT DIFFERS"
                print(line)

            count_times = []
            for _ in range(3):
                start = time.monotonic()
                subprocess.run([part_program, "range", source, "0", str(size), "--size"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                count_times.append(time.monotonic() - start)
            count_seconds = statistics.median(count_times)
            print(f"\ncount of the whole input on this machine (quorbel-part range ... --size, median "
                  f"of 3): {count_seconds:.2f} s, {count_seconds / one:.2f} x one run")
            # The jobs count only the parts that later jobs need, inside the jobs: their share of
            # the run is the bytes counted at the rate just measured.
            for label, ((counted_parts, counted_bytes), whole) in phases.items():
                seconds = counted_bytes / size * count_seconds
                print(f"size pass, {label}, 8 parts (the runs above, kept run folder): parts "
                      f"{counted_parts or 'none'} counted, {counted_bytes / 1e6:.0f} of {size / 1e6:.0f} MB, "
                      f"about {seconds:.2f} s of the run's {whole:.2f} s ({100 * seconds / whole:.0f} %)")

            # 4. The earlier comparison, to /dev/null.
            for name, path_of_input in (inputs if devnull_tables else {}).items():
                input_size = os.path.getsize(path_of_input)
                quoted = q(path_of_input)
                commands = {
                    "one run": f"{quorbel} {quoted}",
                    "parallel --pipe": f"parallel --pipe -k --block 10M {quorbel} < {quoted}",
                    "cluster ssh, 8 parts": f"{cluster} {ssh} --parts 8 {quoted}",
                    "cluster ssh, 64 parts": f"{cluster} {ssh} --parts 64 {quoted}",
                    "cluster slurm, 8 parts": f"{cluster} --slurm --parts 8 {quoted}",
                    "cluster slurm, 64 parts": f"{cluster} --slurm --parts 64 {quoted}",
                }
                reference_devnull, _ = digest_of(commands["one run"], env, data)
                same = {}
                for label, command in commands.items():
                    digest, status = digest_of(command, env, data)
                    same[label] = status == 0 and (digest == reference_devnull or label == "parallel --pipe")
                medians = hyperfine(commands, env, data)
                print(f"\n{name} lines, {input_size / 1e9:.2f} GB, to /dev/null, {rounds} rounds (medians):")
                for label in commands:
                    note = "" if same[label] else "   OUTPUT DIFFERS"
                    if label == "parallel --pipe":
                        note = "   (headers repeated per block: not the same output)"
                    print(f"  {label:26} {medians[label]:7.2f} s  {medians[label] / medians['one run']:6.2f} "
                          f"x one run{note}")

            # 5. Resume, bring-up, the model.
            work = os.path.join(data, os.path.basename(source) + ".quorbel-cluster")
            full, again, result = resumed_run(
                f"{cluster} {two} --parts 8 --output {q(out)} {q(source)}", env, data, work, out)
            print(f"\nresume, short lines, --output over ssh to two node names, 8 parts: full run {full:.2f} s, re-run after a "
                  f"stop at 4 of 8 parts placed "
                  + ("(the run ended before the stop)" if again is None else
                     f"{again:.2f} s, output {'equal to' if result == reference else 'DIFFERENT FROM'} one run's"))
            print(f"bring-up: sshd {sshd.bring_up_seconds:.2f} s, Slurm {slurm.bring_up_seconds:.2f} s")
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    if record_bytes and one > 0 and count_seconds > 0:
        model = [sys.executable, os.path.join(root, "bench", "cluster_model.py"),
                 "--rate", f"{record_bytes / one:.4g}", "--count-rate", f"{size / count_seconds:.4g}",
                 "--svg", os.path.join(data, "cluster_model.svg")]
        print(f"\nthe model with this machine's rates (one run's records per second, the count's "
              f"input per second):\n  {shlex.join(model[1:])}")
        sys.stdout.flush()
        subprocess.run(model, check=True)


if __name__ == "__main__":
    main()
