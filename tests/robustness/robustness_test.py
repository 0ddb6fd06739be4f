#!/usr/bin/env python3
"""Bad input for the quorbel executable: what it writes, and the status it ends with, when its
input or output is something other than a well-behaved file.

Usage: robustness_test.py PATH_TO_QUORBEL [unittest arguments]

Every case compares standard output, standard error and the exit status byte for byte with what
a small model of the tool written here predicts (text-mode reading, pieces, empty lines, records
with digests from Python's hashlib), so that nothing that was read goes missing. The record and
message formats are those of the tool's black-box test, imported from beside it.
"""

import array
import ctypes
import errno
import fcntl
import hashlib
import mmap
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
from blackbox_test import HEADER, PIECE, cant_open, progress, record, totals  # noqa: E402

BINARY = None  # set from the command line

CTRL_Z = b"\x1a"


def read_error(code):
    return b"Error reading input: " + os.strerror(code).encode() + b"\r\n"


def write_error(code):
    return b"Error writing output: " + os.strerror(code).encode() + b"\r\n"


def pieces(data):
    """The lines the tool reads from DATA, a file's or a pipe's bytes: cut at the first Ctrl-Z,
    CR LF as LF, at most PIECE characters per line."""
    data = data.split(CTRL_Z, 1)[0].replace(b"\r\n", b"\n")
    start = 0
    while start < len(data):
        end = data.find(b"\n", start, start + PIECE)
        end = start + PIECE if end < 0 else end + 1
        yield data[start:end]
        start = end


CTRL_Z_NOTICE = re.compile(rb"(?:\r\n)?quorbel: the input ended at a Ctrl-Z \(0x1A\) at byte (\d+); [^\r\n]*\r\n")


class Model:
    """Standard output and standard error of a run, built a line at a time."""

    def __init__(self):
        self.stdout = bytearray(HEADER)
        self.stderr = bytearray()
        self.records = 0
        self.empty = 0

    def line(self, line):
        text = line.split(b"\0", 1)[0]
        if len(text) < 2:
            self.empty += 1
            return
        if text[-1:] in (b"\n", b"\r"):
            text = text[:-1]
        self.stdout += record(text)
        self.records += 1
        if self.records % 10 == 0:
            self.stderr += progress(self.records)

    def end(self):
        self.stderr += totals(self.records, self.empty)
        return self


def model(data):
    result = Model()
    for line in pieces(data):
        result.line(line)
    return result.end()


class Run:
    """A finished run: its output and its status as subprocess gives it."""

    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.returncode = status


def start(args, **options):
    return subprocess.Popen([BINARY, *args], **options)


def measured_environment():
    """The environment of a run whose memory is measured. Under AddressSanitizer, its detection of
    stack use after return keeps each thread's frames in a fake stack that grows as the thread
    calls deeper: that is the sanitizer's memory, not the tool's, so it is turned off there."""
    environment = dict(os.environ)
    asan = environment.get("ASAN_OPTIONS", "")
    environment["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_stack_use_after_return=0"
    return environment


def memory_is_the_tools():
    """False under ThreadSanitizer (its test preset always sets TSAN_OPTIONS): there the memory of
    a long run grows with the sanitizer's own shadow and history as threads take turns, by a few
    MB that vary from run to run. The plain and AddressSanitizer runs check the tool's memory."""
    return "TSAN_OPTIONS" not in os.environ


def peak_memory_kib(process):
    """The peak resident memory of the running PROCESS since it started the tool. The rusage of
    a child would also count the memory of this Python process that it was forked from."""
    with open("/proc/%d/status" % process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for process %d" % process.pid)


def bytes_read(process):
    with open("/proc/%d/io" % process.pid) as io:
        return int(dict(line.split(": ") for line in io.read().splitlines())["rchar"])


def run_tool(args=(), cwd=None, stdin=subprocess.DEVNULL, input=None, stdout=subprocess.PIPE,
             preexec_fn=None, command=None):
    """Runs the tool (or COMMAND, which ends in its arguments) to its end."""
    process = subprocess.Popen(
        command or [BINARY, *args],
        cwd=cwd,
        stdin=subprocess.PIPE if input is not None else stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        preexec_fn=preexec_fn,
    )
    out, err = process.communicate(input, timeout=300)
    return Run(out, err, process.returncode)


class RobustnessTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="quorbel_robustness_")
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(os.fsencode(self.folder.name), os.fsencode(name))

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assertRun(self, result, stdout, stderr, status):
        # Long outputs are compared by their digest first, so that a failure stays readable.
        if len(stdout or b"") > 100000 and result.stdout != stdout:
            self.fail(
                "standard output differs (%d bytes, %d expected)" % (len(result.stdout), len(stdout))
            )
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.returncode, status)

    def assertModel(self, result, data, extra_stderr=b"", status=0):
        expected = model(data)
        stderr = bytes(expected.stderr) + extra_stderr
        # A Ctrl-Z that left bytes unread is said before the totals, at its offset; from a pipe
        # only when the following bytes came soon enough to be seen, so it is checked where said.
        notice = CTRL_Z_NOTICE.search(result.stderr or b"")
        if notice:
            at = data.find(b"\x1a")
            self.assertTrue(0 <= at < len(data) - 1, "a Ctrl-Z notice where no byte followed one")
            self.assertEqual(int(notice.group(1)), at)
            result = Run(result.stdout, result.stderr[: notice.start()] + result.stderr[notice.end() :],
                         result.returncode)
        self.assertRun(result, bytes(expected.stdout), stderr, status)


class LongLineTest(RobustnessTest):
    """200 MB without a line end, written into a pipe as it is generated: every piece gets its
    record, and the tool's memory does not grow with the line."""

    LENGTH = 200 * 1000 * 1000
    CHUNK = 1 << 20
    # Printable bytes only, in a cycle of 95 that PIECE is no multiple of, so pieces differ.
    CYCLE = bytes(range(0x20, 0x7F))

    def generated(self, offset, length):
        start = offset % len(self.CYCLE)
        repeats = (start + length) // len(self.CYCLE) + 1
        return (self.CYCLE * repeats)[start : start + length]

    def expected_stdout_digest(self):
        digest = hashlib.sha256(HEADER)
        records = 0
        for offset in range(0, self.LENGTH, PIECE):
            digest.update(record(self.generated(offset, min(PIECE, self.LENGTH - offset))))
            records += 1
        return digest.hexdigest(), records

    def feed(self, process, peaks):
        """Writes the line; notes the tool's peak memory after 20 MB and again near the end.
        A write blocks while the tool lags, so it has read all but a pipe and a buffer by then."""
        try:
            for offset in range(0, self.LENGTH, self.CHUNK):
                if offset in (20 * self.CHUNK, self.LENGTH // self.CHUNK * self.CHUNK - self.CHUNK):
                    peaks.append(peak_memory_kib(process))
                process.stdin.write(self.generated(offset, min(self.CHUNK, self.LENGTH - offset)))
        finally:
            process.stdin.close()

    def test_long_line_without_line_end_through_a_pipe(self):
        peaks = []
        with tempfile.TemporaryFile() as errors:
            process = start([], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                            env=measured_environment())
            writer = threading.Thread(target=self.feed, args=(process, peaks))
            writer.start()
            digest = hashlib.sha256()
            size = 0
            while chunk := process.stdout.read(self.CHUNK):
                digest.update(chunk)
                size += len(chunk)
            process.stdout.close()
            writer.join()
            process.wait(timeout=60)
            errors.seek(0)
            stderr = errors.read()

        expected_digest, records = self.expected_stdout_digest()
        self.assertEqual(records, self.LENGTH // PIECE + 1)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(digest.hexdigest(), expected_digest, "standard output of %d bytes" % size)
        self.assertEqual(
            stderr, b"".join(progress(n) for n in range(10, records + 1, 10)) + totals(records, 0)
        )
        self.assertEqual(len(peaks), 2)
        if memory_is_the_tools():
            self.assertLess(
                peaks[1] - peaks[0],
                4 * 1024,
                "peak memory %d KiB after 20 MB, %d KiB after 199 MB" % tuple(peaks),
            )


class RandomBytesTest(RobustnessTest):
    """10 MB of random bytes: NULs, lone CRs, CR LF pairs, lines of every length."""

    SIZE = 10 * 1000 * 1000

    def random_bytes(self):
        generator = random.Random(7919)
        return generator.randbytes(self.SIZE)

    def test_random_bytes_by_name_and_through_a_pipe(self):
        raw = self.random_bytes()
        without_ctrl_z = raw.replace(CTRL_Z, b"\x1b")
        cases = [
            # what, bytes
            ("a Ctrl-Z ends the input early", raw),
            ("the whole 10 MB is read", without_ctrl_z),
        ]
        for what, data in cases:
            path = self.write("random.bin", data)
            with self.subTest(what, way="by name"):
                self.assertModel(run_tool([path]), data)
            with self.subTest(what, way="through a pipe"):
                self.assertModel(run_tool(input=data), data)
        # The first case really stops early, the second really reads everything.
        self.assertLess(raw.index(CTRL_Z), 5000)
        self.assertGreater(model(without_ctrl_z).records, 30000)


class FifoTest(RobustnessTest):
    """Input from a named pipe, written in uneven bursts with pauses between them."""

    def feed_fifo(self, path, bursts):
        # Opening without waiting fails until the tool has opened its end, so a tool that never
        # opens it cannot hang the test.
        deadline = time.monotonic() + 60
        while True:
            try:
                fifo = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                if error.errno != errno.ENXIO or time.monotonic() > deadline:
                    return
                time.sleep(0.01)
        os.set_blocking(fifo, True)
        try:
            for burst in bursts:
                view = memoryview(burst)
                while view:
                    view = view[os.write(fifo, view) :]
                time.sleep(0.02)
        except BrokenPipeError:
            pass  # the tool stopped reading at a Ctrl-Z
        finally:
            os.close(fifo)

    def test_named_pipe(self):
        lines = b"".join(b"line %d\r\n" % i + b"\r\n" * (i % 4 == 0) for i in range(60))
        cases = [
            # what, bursts
            ("lines in uneven bursts", [lines[i : i + 37] for i in range(0, len(lines), 37)]),
            ("a CR LF split between two bursts", [b"first\r", b"\nsecond\r", b"\r\nthird\r"]),
            ("a Ctrl-Z ends the input, the writer goes on",
             [b"ab\r\ncd", b"\x1aef\r\n", b"gh\r\n" * 50000]),
            ("a long line in bursts", [b"x" * 20000, b"y" * 20000, b"z" * 20000 + b"\r\n"]),
        ]
        for what, bursts in cases:
            with self.subTest(what):
                path = self.path("fifo")
                os.mkfifo(path)
                writer = threading.Thread(target=self.feed_fifo, args=(path, bursts))
                writer.start()
                result = run_tool([path])
                writer.join()
                os.unlink(path)
                self.assertModel(result, b"".join(bursts))


def close_descriptors(*descriptors):
    return lambda: [os.close(d) for d in descriptors]


class ClosedStreamsTest(RobustnessTest):
    """Standard input or output closed before the tool starts. A file that it opens then takes
    the lowest free descriptor, 0 or 1, and must still be read as the input and never written."""

    DATA = b"".join(b"record %d\r\n" % i for i in range(25)) + b"\r\nlast"

    def test_standard_input_closed(self):
        path = self.write("input.txt", self.DATA)
        result = run_tool(preexec_fn=close_descriptors(0))
        self.assertRun(result, HEADER, totals(0, 0) + read_error(errno.EBADF), 10)
        # The named file opens as descriptor 0.
        self.assertModel(run_tool([path], preexec_fn=close_descriptors(0)), self.DATA)

    def test_standard_output_closed(self):
        path = self.write("input.txt", self.DATA)
        cases = [
            # what, arguments, standard input, descriptors closed
            ("input from a pipe", [], "pipe", (1,)),
            ("the named file opens as descriptor 1", [path], "null", (1,)),
            ("both closed: the named file opens as descriptor 0", [path], "null", (0, 1)),
        ]
        for what, args, stdin, closed in cases:
            with self.subTest(what):
                result = run_tool(
                    args,
                    input=self.DATA if stdin == "pipe" else None,
                    stdout=None,
                    preexec_fn=close_descriptors(*closed),
                )
                # No record reached the output, so none counts, nor the empty line after them.
                self.assertRun(result, None, totals(0, 0) + write_error(errno.EBADF), 8)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), self.DATA)


class DevFullTest(RobustnessTest):
    def test_messages_on_a_full_standard_output(self):
        missing = b"no such file.txt"
        cases = [
            # what, arguments, standard error, status
            ("can't open: its message cannot be written", [missing],
             b"quorbel: cannot open " + missing + b": No such file or directory\r\n" + write_error(errno.ENOSPC), 8),
            ("a read error and a write error", ["/proc/self/mem"],
             totals(0, 0) + read_error(errno.EIO) + write_error(errno.ENOSPC), 8),
        ]
        for what, args, stderr, status in cases:
            with self.subTest(what):
                with open("/dev/full", "wb") as full:
                    result = run_tool(args, cwd=self.folder.name, stdout=full)
                self.assertRun(result, None, stderr, status)

    def test_endless_input_of_nul_bytes(self):
        """/dev/full reads as NUL bytes without end: empty lines only, read on and on in constant
        memory, until the tool is stopped."""
        process = start(["/dev/full"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=measured_environment())
        samples = []
        try:
            time.sleep(2.5)  # samples once the read is well under way
            for _ in range(2):
                time.sleep(1.5)
                self.assertIsNone(process.poll(), "the tool ended on an endless input")
                samples.append((bytes_read(process), peak_memory_kib(process)))
        finally:
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=30)
        (read_first, peak_first), (read_second, peak_second) = samples
        self.assertGreater(read_first, 10 * 1000 * 1000)
        self.assertGreater(read_second, read_first + 10 * 1000 * 1000)
        if memory_is_the_tools():
            self.assertLess(peak_second - peak_first, 1024)
        # Stopped while it read: the header, all the output there is, goes out; no totals.
        self.assertEqual((out, err, process.returncode), (HEADER, b"", -signal.SIGTERM))


class ProcAndDirectoryTest(RobustnessTest):
    def test_read_error_in_the_middle_of_the_input(self):
        """Standard input reads this process's own memory through /proc/self/mem: three pages of
        lines, then a page that is not mapped, where the read fails. Everything before it,
        the line cut short by the failure included, gets its record."""
        page = mmap.PAGESIZE
        region = mmap.mmap(-1, 4 * page)
        self.addCleanup(region.close)
        lines = b"".join(b"line %d\r\n" % i + b"\r\n" * (i % 5 == 0) for i in range(3000))
        cases = [
            # what, the last bytes before the unmapped page
            ("a line without its line end", b"cut short"),
            ("a CR that waited for its LF", b"waiting\r"),
        ]
        address = ctypes.addressof(ctypes.c_char.from_buffer(region))
        libc = ctypes.CDLL(None, use_errno=True)
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.assertEqual(libc.munmap(address + 3 * page, page), 0)
        for what, tail in cases:
            with self.subTest(what):
                # Whole lines, then one that the unmapped page cuts off, filled up to its edge.
                body = lines[: lines.rindex(b"\n", 0, 3 * page - len(tail)) + 1]
                last = b"-" * (3 * page - len(body) - len(tail)) + tail
                data = body + last
                region[: 3 * page] = data
                memory = os.open("/proc/self/mem", os.O_RDONLY)
                try:
                    os.lseek(memory, address, os.SEEK_SET)
                    result = run_tool(stdin=memory)
                finally:
                    os.close(memory)
                self.assertModel(result, data, read_error(errno.EIO), 10)
                self.assertTrue(result.stdout.endswith(record(last.rstrip(b"\r"))))

    def test_proc_file_whose_size_says_nothing(self):
        # Files in /proc report a size of 0 however much they hold.
        name = "/proc/sys/kernel/ostype"
        self.assertEqual(os.stat(name).st_size, 0)
        with open(name, "rb") as f:
            data = f.read()
        self.assertGreater(len(data), 2)
        self.assertModel(run_tool([name]), data)

    def test_directories(self):
        os.mkdir(self.path("folder"))
        os.symlink("folder", self.path("link"))
        self.write("plain.txt", b"ABCD\r\n")
        cases = [
            # what, name, the reason on standard error
            ("a link to a directory", b"link", errno.EISDIR),
            ("a file named as a folder", b"plain.txt/", errno.ENOTDIR),
        ]
        for what, name, error in cases:
            with self.subTest(what):
                reason = b"quorbel: cannot open " + name + b": " + os.strerror(error).encode() + b"\r\n"
                self.assertRun(run_tool([name], cwd=self.folder.name), cant_open(name), reason, 2)
        with self.subTest("a directory on standard input"):
            folder = os.open(self.path("folder"), os.O_RDONLY)
            try:
                result = run_tool(stdin=folder)
            finally:
                os.close(folder)
            self.assertRun(result, HEADER, totals(0, 0) + read_error(errno.EISDIR), 10)


class NamesAndPermissionsTest(RobustnessTest):
    def test_names_with_bytes_from_0x80_up(self):
        data = b"ABCD\r\n\xe9t\xe9\r\n"
        cases = [
            # what, name, present
            ("Latin-1 bytes, not UTF-8", b"caf\xe9 \x80\xff.txt", True),
            ("UTF-8", "Zoë Çelik.txt".encode(), True),
            ("missing, named in the message byte for byte", b"\xc3\xa9t\xe9 \xfe missing", False),
        ]
        for what, name, present in cases:
            with self.subTest(what):
                if present:
                    self.write(name, data)
                    self.assertModel(run_tool([name], cwd=self.folder.name), data)
                else:
                    reason = b"quorbel: cannot open " + name + b": No such file or directory\r\n"
                    self.assertRun(run_tool([name], cwd=self.folder.name), cant_open(name), reason, 2)

    def test_file_the_user_may_not_read(self):
        data = b"secret\r\n"
        path = self.write("secret.txt", data)
        os.chmod(path, 0)
        command = [BINARY, path]
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv to become nobody")
            os.chmod(self.folder.name, 0o755)  # nobody may look inside, not read the file
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
            usage = run_tool(command=command[:-1] + ["-?"])
            if usage.returncode != 0:
                self.skipTest("nobody cannot run the built tool: %r" % usage.stderr[:200])
        else:
            try:
                with open(path, "rb"):
                    self.skipTest("this user reads files whatever their permissions")
            except PermissionError:
                pass
        result = run_tool(command=command)
        reason = b"quorbel: cannot open " + path + b": " + os.strerror(errno.EACCES).encode() + b"\r\n"
        self.assertRun(result, cant_open(path), reason, 2)


class GrowingFileTest(RobustnessTest):
    """Lines are appended to the file while the tool reads it. The tool is held in the middle of
    the file by a full output pipe, so the append lands before it reaches the end, and it must
    read on to the new end."""

    def test_file_that_grows_while_it_is_read(self):
        start_data = b"".join(b"first part %d\r\n" % i for i in range(200000)) + b"a line cut "
        appended = b"in two\r\n" + b"".join(b"appended %d\r\n" % i for i in range(1000))
        path = self.write("growing.txt", start_data)
        with tempfile.TemporaryFile() as errors:
            process = start([path], stdout=subprocess.PIPE, stderr=errors)
            # Once the pipe is nearly full the tool can get at most a pipe and its own buffer of
            # records further before a write blocks it: a few dozen kilobytes of input, far
            # from the end of the file.
            capacity = fcntl.fcntl(process.stdout, fcntl.F_GETPIPE_SZ)
            deadline = time.monotonic() + 60
            while self.waiting_bytes(process.stdout) < capacity - 4096:
                self.assertLess(time.monotonic(), deadline, "the output pipe never filled")
                self.assertIsNone(process.poll(), "the tool ended before the pipe filled")
                time.sleep(0.01)
            with open(path, "ab") as f:
                f.write(appended)
            out = process.stdout.read()
            process.stdout.close()
            process.wait(timeout=120)
            errors.seek(0)
            result = Run(out, errors.read(), process.returncode)
        self.assertModel(result, start_data + appended)
        self.assertIn(record(b"a line cut in two"), result.stdout)

    @staticmethod
    def waiting_bytes(pipe):
        count = array.array("i", [0])
        fcntl.ioctl(pipe, termios.FIONREAD, count)
        return count[0]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    backend = os.environ.get("QUORBEL_SIMD")
    if backend:
        # A backend this processor lacks would put a warning before every run's output.
        probe = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if probe.stderr.startswith(b"quorbel: QUORBEL_SIMD="):
            print(f"{backend} backend not available on this processor")
            sys.exit(0)
    unittest.main()
