#!/usr/bin/env python3
"""Black-box tests of the quorbel executable.

Usage: blackbox_test.py PATH_TO_QUORBEL [unittest arguments]

Every case writes its input into a temporary folder (or a pipe, or a pseudo-terminal), runs the
binary and compares standard output, standard error and the exit status byte for byte. Expected
digests come from Python's hashlib, never from quorbel's own engines.
"""

import errno
import hashlib
import os
import pty
import random
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

BINARY = None  # set from the command line

HEADER = b"TEXT|LEN|MD5|SHA1\r\n"
USAGE = (
    b"\n\n"
    b"QUORBEL\n"
    b"A simple program to hash lines of text\n"
    b"The program takes a text file containine lines of text\n"
    b"It calculates the MD5 and SHA1 of each line (excluding the CR/LF)\n"
    b"Prints to the screen, original line, line length, MD5, SHA1\n"
    b"The fields are pipe delimeted to it can be easily imported to Excel\n"
    b"\nCommand line is:  quorbel   inputfilename\n"
    b"\n\nSample output\n"
    b"TEXT|LEN|MD5|SHA1\nABCD|4|CB08CA4A7BB5F9683C19133A84872CA7|FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6\n"
    b"\nInput can be redirected     quorbel         < input_file\n"
    b"Output can be redirected    quorbel input   > output_file\n"
    b"redirect in and out         quorbel < input > output_file \n"
).replace(b"\n", b"\r\n")

PIECE = 32764  # the most characters one read of a line delivers


def record(text):
    """The record of TEXT as standard output receives it."""
    return b"%s|%d|%s|%s\r\n" % (
        text,
        len(text),
        hashlib.md5(text).hexdigest().upper().encode(),
        hashlib.sha1(text).hexdigest().upper().encode(),
    )


def records(*texts):
    return HEADER + b"".join(record(t) for t in texts)


def progress(count):
    return b"\rLines Processed %10d" % count


def totals(record_count, empty_count):
    return b"\rFinal lines processed:= %d, empty lines:= %d\r\n\r\n" % (record_count, empty_count)


def ctrl_z_line(at, after=None, new_line_first=False):
    """What the tool says on standard error when a Ctrl-Z at byte AT ended its input and bytes
    followed it: AFTER bytes of a regular file (below a megabyte), or, from a pipe (None), only
    that something did. After progress lines it starts on a line of its own."""
    if after is None:
        rest = b"what followed it was not read"
    else:
        assert 0 < after < 1000000, "larger amounts are written in MB: see test_amounts_after_a_ctrl_z"
        rest = b"1 byte after it was not read" if after == 1 else b"%d bytes after it were not read" % after
    start = b"\r\n" if new_line_first else b""
    return start + b"quorbel: the input ended at a Ctrl-Z (0x1A) at byte %d; %s\r\n" % (at, rest)


def stderr_for(record_count, empty_count, data=None):
    """Progress at every tenth record, then, when a Ctrl-Z ended the file DATA before its end, the
    line that says so, then the totals."""
    said = b""
    if data is not None and b"\x1a" in data:
        at = data.index(b"\x1a")
        if at + 1 < len(data):
            said = ctrl_z_line(at, len(data) - at - 1, new_line_first=record_count >= 10)
    return b"".join(progress(n) for n in range(10, record_count + 1, 10)) + said + totals(
        record_count, empty_count
    )


def cant_open(name):
    return b"\r\nCan't open input " + name + b" " + USAGE


def cant_open_reason(name, error):
    """The line on standard error that says why the input NAME could not be opened."""
    shown = name if name else b'""'
    return b"quorbel: cannot open " + shown + b": " + os.strerror(error).encode() + b"\r\n"


# With QUORBEL_TEST_SHARED_OUTPUT=1, every run whose output the test reads from a pipe writes
# standard output and standard error into one file instead (one open file, one offset: `> out
# 2>&1`), and the file is split back into the two: whatever a case checks, it then checks that
# no byte of either was lost or overwritten, and that messages fall between whole records.
# With QUORBEL_TEST_SHARED_OUTPUT=two-runs, every such run is two runs at once on the same input,
# writing into one file (`xargs -P2 quorbel > out`), and the file must be the records of one run
# twice, interleaved by whole lines; the case then checks one run's records.
SHARED_OUTPUT = os.environ.get("QUORBEL_TEST_SHARED_OUTPUT") == "1"
TWO_RUNS = os.environ.get("QUORBEL_TEST_SHARED_OUTPUT") == "two-runs"
# What the tool writes to standard error, each piece written whole (progress through its buffer's
# room, never cut); everything else in a shared file is standard output's, line by line.
ERROR_PIECE = re.compile(
    rb"\rLines Processed +-?\d+"
    rb"|\rFinal lines processed:= \d+, empty lines:= \d+\r\n\r\n"
    rb"|(?:\r\n)?quorbel: [^\r\n]*\r?\n"
    rb"|Error (?:writing output|reading input): [^\r\n]*\r\n"
    rb"|Memory allocation error\r\n"
)


def split_shared(both):
    """Standard output's and standard error's bytes, from one file that both were written into.
    A message inside a record leaves that record torn, and so unlike the expected one."""
    out, err = [], []
    at = 0
    while at < len(both):
        piece = ERROR_PIECE.match(both, at)
        if piece:
            err.append(piece.group())
            at = piece.end()
        else:
            end = both.find(b"\n", at)
            end = len(both) if end < 0 else end + 1
            out.append(both[at:end])
            at = end
    return b"".join(out), b"".join(err)


def two_interleaved(both, one):
    """True when BOTH is the lines of ONE twice, the two copies interleaved a whole line at a time,
    each in its own order. The states are how far the first copy has come (the second has come
    the rest of the way); equal lines make more than one of them possible."""
    lines = one.splitlines(keepends=True)
    reachable = {0}
    for seen, line in enumerate(both.splitlines(keepends=True)):
        following = set()
        for first in reachable:
            second = seen - first
            if first < len(lines) and lines[first] == line:
                following.add(first + 1)
            if second < len(lines) and lines[second] == line:
                following.add(first)
        reachable = following
        if not reachable:
            return False
    return len(lines) in reachable and len(both.splitlines()) == 2 * len(lines)


def run_twice(command, stdin, input, cwd):
    """Two runs of COMMAND at once, standard output on one file; each reads its own copy of the
    input (a file given as standard input is opened again, at the same offset)."""
    with tempfile.TemporaryFile() as shared:
        processes = []
        for k in range(2):
            own = stdin
            if k == 1 and hasattr(stdin, "fileno"):
                own = open(f"/proc/self/fd/{stdin.fileno()}", "rb")
                os.lseek(own.fileno(), os.lseek(stdin.fileno(), 0, os.SEEK_CUR), os.SEEK_SET)
            processes.append(subprocess.Popen(command, stdin=subprocess.PIPE if input is not None else own,
                                              stdout=shared, stderr=subprocess.PIPE, cwd=cwd))
            if own is not stdin:
                own.close()
        errors = [None, None]

        def finish(k):
            errors[k] = processes[k].communicate(input, timeout=120)[1]

        waiters = [threading.Thread(target=finish, args=(k,)) for k in range(2)]
        for waiter in waiters:
            waiter.start()
        for waiter in waiters:
            waiter.join()
        shared.seek(0)
        both = shared.read()
    statuses = [process.returncode for process in processes]
    return both, errors, statuses


class ToolTest(unittest.TestCase):
    """Runs the binary in a temporary folder of its own."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="quorbel_blackbox_")
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_tool(self, *args, stdin=subprocess.DEVNULL, input=None, stdout=subprocess.PIPE):
        if TWO_RUNS and stdout is subprocess.PIPE:
            # A run alone to a pipe is the reference; two at once must write it twice.
            position = os.lseek(stdin.fileno(), 0, os.SEEK_CUR) if hasattr(stdin, "fileno") else None
            alone = subprocess.run([BINARY, *args], stdin=stdin if input is None else None, input=input,
                                   capture_output=True, cwd=self.folder.name, timeout=120)
            if position is not None:
                os.lseek(stdin.fileno(), position, os.SEEK_SET)
            both, errors, statuses = run_twice([BINARY, *args], stdin, input, self.folder.name)
            self.assertTrue(two_interleaved(both, alone.stdout),
                            f"not one run's lines twice, each whole and in order: {both[:300]!r}")
            self.assertEqual(errors, [alone.stderr, alone.stderr])
            self.assertEqual(statuses, [alone.returncode, alone.returncode])
            return alone
        if SHARED_OUTPUT and stdout is subprocess.PIPE:
            with tempfile.TemporaryFile() as shared:
                result = subprocess.run(
                    [BINARY, *args], stdin=stdin if input is None else None, input=input,
                    stdout=shared, stderr=shared, cwd=self.folder.name, timeout=120,
                )
                shared.seek(0)
                result.stdout, result.stderr = split_shared(shared.read())
            return result
        return subprocess.run(
            [BINARY, *args],
            stdin=stdin if input is None else None,
            input=input,
            stdout=stdout,
            stderr=subprocess.PIPE,
            cwd=self.folder.name,
            timeout=120,
        )

    def assertRun(self, result, stdout, stderr, status):
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.returncode, status)

    def assertFileGives(self, data, texts, empty_count):
        """The file holding DATA gives records of TEXTS, with that many empty lines."""
        result = self.run_tool(self.write("input.txt", data))
        self.assertRun(result, records(*texts), stderr_for(len(texts), empty_count, data), 0)


class CommandLineTest(ToolTest):
    def test_usage_requests_write_the_usage_text_and_read_nothing(self):
        for argument in ["-?", "-", "-x", "--help", "-input.txt", "/?", "??", "a?"]:
            with self.subTest(argument=argument):
                # Standard input would give records if it were read.
                result = self.run_tool(argument, input=b"ABCD\n")
                self.assertRun(result, USAGE, b"", 0)

    def test_lone_question_mark_is_a_file_name(self):
        self.write("?", b"ABCD\r\n")
        self.assertRun(self.run_tool("?"), records(b"ABCD"), totals(1, 0), 0)

    def test_input_that_cannot_be_opened(self):
        self.write("present.txt", b"ABCD\n")
        os.mkdir(self.path("closed"), 0o700)
        self.write("closed/secret.txt", b"ABCD\n")
        os.chmod(self.path("closed"), 0)
        self.addCleanup(os.chmod, self.path("closed"), 0o700)
        cases = [
            ("missing", b"no such file.txt", errno.ENOENT),
            ("empty name", b"", errno.ENOENT),
            ("directory", b".", errno.EISDIR),
            ("directory by path", self.folder.name.encode(), errno.EISDIR),
            ("a file under a folder that is not a folder", b"present.txt/x", errno.ENOTDIR),
        ]
        if os.geteuid() != 0:  # root reads through any permission
            cases.append(("no permission", b"closed/secret.txt", errno.EACCES))
        for what, name, error in cases:
            with self.subTest(what):
                result = self.run_tool(name, "present.txt")
                # The usage text goes to standard output as it always did; the reason to standard
                # error, which a redirected output does not hide.
                self.assertRun(result, cant_open(name), cant_open_reason(name, error), 2)

    def test_later_arguments_change_nothing(self):
        path = self.write("input.txt", b"ABCD\r\nefgh\n")
        alone = self.run_tool(path)
        self.assertRun(alone, records(b"ABCD", b"efgh"), totals(2, 0), 0)
        for extra in [["more"], ["-?"], ["missing.txt", "x"]]:
            with self.subTest(extra=extra):
                self.assertRun(self.run_tool(path, *extra), alone.stdout, alone.stderr, 0)


class InputRulesTest(ToolTest):
    def test_line_rules(self):
        cases = [
            # name, file bytes, record texts, empty lines
            ("empty input", b"", [], 0),
            ("sample then blank line then one character", b"ABCD\r\n\r\nx", [b"ABCD"], 2),
            ("last line of two characters", b"ab\r\nxy", [b"ab", b"xy"], 0),
            ("LF alone ends a line", b"one\ntwo\n", [b"one", b"two"], 0),
            ("one character and line end", b"a\r\nb\n", [b"a", b"b"], 0),
            ("CR CR LF keeps one CR", b"abc\r\r\n", [b"abc\r"], 0),
            ("lone CRs stay inside", b"a\rb\rc\r\n", [b"a\rb\rc"], 0),
            ("lines ending in CR are one line", b"ab\rcd\r", [b"ab\rcd"], 0),
            ("NUL first", b"\0abc\nok\n", [b"ok"], 1),
            ("NUL second", b"a\0bc\nok\n", [b"ok"], 1),
            ("NUL later", b"abc\0def\r\n", [b"abc"], 0),
            ("pipe characters are not quoted", b"a|b||c\n", [b"a|b||c"], 0),
            ("bytes from 0x80 up", bytes(range(0x80, 0x100)) + b"\r\n", [bytes(range(0x80, 0x100))], 0),
            ("UTF-8 counts bytes", "Zoë Çelik\r\n".encode(), ["Zoë Çelik".encode()], 0),
            ("200-byte line", bytes(b"abcdefghij"[i % 10] for i in range(200)) + b"\r\n",
             [bytes(b"abcdefghij"[i % 10] for i in range(200))], 0),
            ("Ctrl-Z ends a file", b"ab\r\ncd\x1aef\r\ngh\r\n", [b"ab", b"cd"], 0),
            ("Ctrl-Z after one character", b"ab\nc\x1ade\n", [b"ab"], 1),
            ("Ctrl-Z first", b"\x1aABCD\n", [], 0),
        ]
        for name, data, texts, empty_count in cases:
            with self.subTest(name):
                self.assertFileGives(data, texts, empty_count)

    def test_long_lines_arrive_in_pieces(self):
        line = bytes(b"0123456789"[i % 10] for i in range(PIECE + 1))
        cases = [
            # characters before the CR LF, record texts, empty lines
            (PIECE - 1, [line[: PIECE - 1]], 0),
            (PIECE, [line[:PIECE]], 1),  # the LF arrives alone
            (PIECE + 1, [line[:PIECE], line[PIECE:]], 0),  # the last piece is "x\n": LEN 1
        ]
        for length, texts, empty_count in cases:
            with self.subTest(length=length):
                self.assertFileGives(line[:length] + b"\r\nend\r\n", texts + [b"end"], empty_count)

    def test_lines_ending_in_cr_alone_arrive_in_pieces(self):
        # Only a CR that ends a piece is trimmed.
        data = b"abc\r" * 10000  # 40,000 bytes without an LF
        first, rest = data[:PIECE], data[PIECE:]
        self.assertFileGives(data, [first[:-1], rest[:-1]], 0)

    def test_ctrl_z_ends_a_pipe_too(self):
        result = self.run_tool(input=b"ab\r\ncd\x1aef\r\ngh\r\n")
        self.assertRun(result, records(b"ab", b"cd"), ctrl_z_line(6) + totals(2, 0), 0)

    def test_standard_input_gives_what_the_named_file_gives(self):
        data = b"".join(b"line %d\r\n" % i + b"\r\n" * (i % 3) for i in range(57)) + b"tail\rx"
        path = self.write("input.txt", data)
        named = self.run_tool(path)
        self.assertEqual(named.returncode, 0)
        self.assertEqual(named.stderr, stderr_for(58, 57))
        with open(path, "rb") as redirected:
            self.assertRun(self.run_tool(stdin=redirected), named.stdout, named.stderr, 0)
        self.assertRun(self.run_tool(input=data), named.stdout, named.stderr, 0)

    def test_whole_generated_file_against_hashlib(self):
        """Lines of every length and byte, with mixed line ends, against digests from hashlib."""
        generator = random.Random(20240611)
        plain = [b for b in range(1, 256) if b not in (0x0A, 0x0D, 0x1A)]
        data = bytearray()
        texts = []
        empty_count = 0
        for _ in range(3000):
            length = generator.choice([0, 1, 2, generator.randint(3, 80), generator.randint(100, 2000)])
            text = bytes(generator.choice(plain) for _ in range(length))
            data += text + generator.choice([b"\n", b"\r\n"])
            if length == 0:
                empty_count += 1
            else:
                texts.append(text)
        self.assertFileGives(bytes(data), texts, empty_count)


class ProgressTest(ToolTest):
    def test_progress_at_every_tenth_record_only(self):
        for count in [9, 10, 25]:
            with self.subTest(records=count):
                # Empty lines between the records do not count.
                data = b"".join(b"record %d\r\n\r\n\n" % i for i in range(count))
                result = self.run_tool(self.write("input.txt", data))
                texts = [b"record %d" % i for i in range(count)]
                self.assertRun(result, records(*texts), stderr_for(count, 2 * count), 0)
                self.assertEqual(result.stderr.count(b"Lines Processed"), count // 10)

    def test_progress_is_seen_while_the_input_waits(self):
        """Progress must not sit in a buffer while a slow producer keeps the tool waiting."""
        process = subprocess.Popen(
            [BINARY], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        try:
            process.stdin.write(b"".join(b"line %d\n" % i for i in range(10)))
            process.stdin.flush()
            self.assertEqual(read_within(process.stderr, len(progress(10)), 10), progress(10))
        finally:
            process.stdin.close()
            rest = process.stderr.read()
            process.stderr.close()
            process.wait(timeout=10)
        self.assertEqual(rest, totals(10, 0))
        self.assertEqual(process.returncode, 0)


def read_within(stream, count, seconds):
    """Reads COUNT bytes of a pipe, or what has come when SECONDS have passed."""
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class FailureTest(ToolTest):
    def test_output_that_cannot_be_written(self):
        message = b"Error writing output: " + os.strerror(errno.ENOSPC).encode() + b"\r\n"
        path = self.write("small.txt", b"ABCD\r\n")
        with open("/dev/full", "wb") as full:
            result = self.run_tool(path, stdout=full)
        # Nothing reached the output: no record counts.
        self.assertRun(result, None, totals(0, 0) + message, 8)

        # Output larger than the tool's buffer fails before the input ends: the loop stops there.
        path = self.write("large.txt", b"".join(b"line %d\n" % i for i in range(20000)))
        with open("/dev/full", "wb") as full:
            result = self.run_tool(path, stdout=full)
        self.assertEqual(result.returncode, 8)
        self.assertTrue(result.stderr.endswith(b"\r\n\r\n" + message), result.stderr[-200:])
        self.assertEqual(result.stderr.count(b"Error"), 1)
        self.assertNotIn(b"Final lines processed:= 20000,", result.stderr)

    def test_usage_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            result = self.run_tool("-?", stdout=full)
        self.assertEqual(result.returncode, 8)
        self.assertEqual(result.stderr, b"Error writing output: " + os.strerror(errno.ENOSPC).encode() + b"\r\n")

    def test_input_that_cannot_be_read(self):
        result = self.run_tool("/proc/self/mem")
        message = b"Error reading input: " + os.strerror(errno.EIO).encode() + b"\r\n"
        self.assertRun(result, HEADER, totals(0, 0) + message, 10)

    def test_closed_pipe_ends_the_tool_quietly(self):
        path = self.write("large.txt", b"".join(b"line %d\n" % i for i in range(50000)))
        # Even when started with SIGPIPE ignored, the tool ends by the signal as a filter does.
        process = subprocess.Popen(
            [BINARY, path],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN),
        )
        self.assertEqual(process.stdout.read(len(HEADER)), HEADER)
        process.stdout.close()
        errors = process.stderr.read()
        process.stderr.close()
        process.wait(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGPIPE)
        self.assertNotIn(b"Error", errors)
        self.assertNotIn(b"Final", errors)


class TerminalTest(ToolTest):
    """Standard input is a pseudo-terminal in canonical mode, so every read returns one line."""

    def start_on_terminal(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        attributes = termios.tcgetattr(slave)
        # Ctrl-Z must reach the tool as a byte, not stop it; no echo to fill the master's queue.
        attributes[3] &= ~(termios.ISIG | termios.ECHO)
        attributes[3] |= termios.ICANON
        attributes[6][termios.VEOF] = b"\x04"
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        process = subprocess.Popen(
            [BINARY], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        os.close(slave)
        return master, process

    def test_ctrl_z_is_delivered_and_the_rest_of_its_read_dropped(self):
        master, process = self.start_on_terminal()
        os.write(master, b"ab\x1acd\nxy\nlast\n\x04")
        out, err = process.communicate(timeout=30)
        self.assertEqual(out, records(b"ab\x1axy", b"last"))
        self.assertEqual(err, totals(2, 0))
        self.assertEqual(process.returncode, 0)

    def test_records_appear_while_the_terminal_is_read(self):
        master, process = self.start_on_terminal()
        os.write(master, b"first\n")
        expected = HEADER + record(b"first")
        self.assertEqual(read_within(process.stdout, len(expected), 10), expected)
        os.write(master, b"\x04")
        out, err = process.communicate(timeout=30)
        self.assertEqual(out, b"")
        self.assertEqual(err, totals(1, 0))
        self.assertEqual(process.returncode, 0)


    def test_no_record_starts_on_a_progress_line(self):
        """Progress is rewritten in place, without a line end: on the terminal that also shows
        the records it would be the start of the next record's line. There the records are the
        progress; anywhere else standard error keeps every progress line."""
        lines = [b"" if i % 9 == 4 else b"Yusuf Lopez %d" % i for i in range(30000)]
        path = self.write("input.txt", b"".join(line + b"\r\n" for line in lines))
        texts = [line for line in lines if line]
        empty_count = len(lines) - len(texts)
        cases = [
            # standard output, standard error, what each of them receives
            ("one terminal", "A", "A", {"A": records(*texts) + totals(len(texts), empty_count)}),
            ("output to a file", "file", "A",
             {"file": records(*texts), "A": stderr_for(len(texts), empty_count)}),
            ("two terminals", "A", "B",
             {"A": records(*texts), "B": stderr_for(len(texts), empty_count)}),
        ]
        for name, output, errors, expected in cases:
            for threads in ("1", "2"):
                with self.subTest(name, threads=threads):
                    got = self.run_on_terminals(path, output, errors, threads)
                    for text in got.values():
                        # A progress count followed by anything but the CR of the next one.
                        joined = re.search(rb"Lines Processed +\d+(?=[^\d\r])", text)
                        self.assertIsNone(joined, joined and text[joined.start():joined.end() + 60])
                    self.assertEqual(got, expected)
                    self.assertEqual(self.returncode, 0)

    def run_on_terminals(self, path, output, errors, threads):
        """Runs the tool on PATH with standard output and standard error on terminals "A" and "B"
        (pseudo-terminals that pass bytes as written) or on "file"; returns what each received."""
        masters = {}
        slaves = {}
        for name in {output, errors} - {"file"}:
            master, slave = pty.openpty()
            attributes = termios.tcgetattr(slave)
            attributes[1] &= ~termios.OPOST  # no LF to CR LF: the bytes the tool wrote
            termios.tcsetattr(slave, termios.TCSANOW, attributes)
            masters[name] = master
            slaves[name] = slave
        with open(self.path("out.txt"), "wb") as file:
            targets = dict(slaves, file=file.fileno())
            process = subprocess.Popen(
                [BINARY, path], stdin=subprocess.DEVNULL, stdout=targets[output],
                stderr=targets[errors], env=with_threads(threads),
            )
        for slave in slaves.values():
            os.close(slave)
        got = {name: b"" for name in masters}
        reading = dict(masters)
        try:
            while reading:
                ready, _, _ = select.select(list(reading.values()), [], [], 30)
                self.assertTrue(ready, "the terminals' output did not end")
                for name in [n for n, m in reading.items() if m in ready]:
                    try:
                        chunk = os.read(reading[name], 65536)
                    except OSError:
                        chunk = b""  # EIO: every holder of the slave side has closed it
                    if chunk:
                        got[name] += chunk
                    else:
                        del reading[name]
        finally:
            for master in masters.values():
                os.close(master)
            self.returncode = process.wait(timeout=30)
        if "file" in (output, errors):
            with open(self.path("out.txt"), "rb") as file:
                got["file"] = file.read()
        return got


BACKENDS = ["portable", "avx2", "avx512"]
# Random bytes with the line ends, Ctrl-Z and NUL turned into letters; the test places its own.
PRINTABLE = bytes(b if b not in (0x00, 0x0A, 0x0D, 0x1A) else 0x41 for b in range(256))
WARNING = re.compile(rb"quorbel: QUORBEL_SIMD=(.*) is not (supported here|one of portable, avx2, avx512); using (portable|avx2|avx512)\n")


def random_text(start, lines=5000):
    """Lengths around the lanes' padding boundaries and past a piece, NULs, lone CRs, CR CR LF and
    a last line without a line end."""
    generator = random.Random(start)
    data = bytearray()
    for _ in range(lines):
        length = generator.choice(
            [0, 1, 2, 55, 56, 63, 64, 119, 120, generator.randint(3, 60), generator.randint(60, 3000), 40000]
            if generator.random() < 0.999 else [70000]
        )
        text = bytearray(generator.randbytes(length).translate(PRINTABLE))
        for _ in range(generator.choice([0, 0, 0, 1, 2])):
            at = generator.randrange(len(text) + 1)
            text[at:at] = generator.choice([b"\0", b"\r"])
        data += text + generator.choice([b"\n", b"\r\n", b"\r\r\n"])
    return bytes(data + b"no line end")


def with_backend(backend):
    """The environment of a run with QUORBEL_SIMD set to BACKEND."""
    environment = dict(os.environ)
    environment["QUORBEL_SIMD"] = backend
    return environment


def available_backends():
    """The backends this processor runs: those the tool takes without a warning."""
    found = []
    for backend in BACKENDS:
        result = subprocess.run(
            [BINARY], stdin=subprocess.DEVNULL, capture_output=True, env=with_backend(backend), timeout=60
        )
        if not WARNING.match(result.stderr):
            found.append(backend)
    return found


class BackendTest(ToolTest):
    """The lane backends must give the same bytes as one another and as hashlib."""

    def run_with(self, backend, path):
        result = subprocess.run(
            [BINARY, path], stdin=subprocess.DEVNULL, capture_output=True, env=with_backend(backend), timeout=120
        )
        self.assertEqual(result.returncode, 0)
        return result

    def test_random_file_is_the_same_on_every_backend(self):
        # Every backend must agree with the portable one byte for byte.
        path = self.write("random.txt", random_text(20261212))
        runs = {backend: self.run_with(backend, path) for backend in available_backends()}
        self.assertIn("portable", runs)
        for backend, result in runs.items():
            with self.subTest(backend=backend):
                self.assertEqual(result.stdout, runs["portable"].stdout)
                self.assertEqual(result.stderr, runs["portable"].stderr)

    def test_every_backend_against_hashlib(self):
        generator = random.Random(7)
        plain = [b for b in range(1, 256) if b not in (0x0A, 0x0D, 0x1A)]
        texts = [bytes(generator.choice(plain) for _ in range(generator.choice([2, 31, 55, 56, 64, 120, 500])))
                 for _ in range(700)]
        path = self.write("input.txt", b"".join(t + b"\r\n" for t in texts))
        for backend in available_backends():
            with self.subTest(backend=backend):
                result = self.run_with(backend, path)
                self.assertRun(result, records(*texts), stderr_for(len(texts), 0), 0)

    def test_a_word_the_processor_cannot_honour_is_warned_about_once(self):
        path = self.write("input.txt", b"ABCD\r\n")
        for word in [b"bogus", b"AVX512", b"Scalar"] + [b.encode() for b in BACKENDS if b not in available_backends()]:
            with self.subTest(word=word):
                result = self.run_with(word.decode(), path)
                warning = WARNING.match(result.stderr)
                self.assertIsNotNone(warning, result.stderr)
                self.assertEqual(warning.group(1), word)
                self.assertEqual(result.stderr[warning.end():], totals(1, 0))
                self.assertEqual(result.stdout, records(b"ABCD"))

    def test_scalar_is_still_the_older_name_of_portable(self):
        # Scripts from before the rename set QUORBEL_SIMD=scalar: taken without a warning, with
        # the portable level's bytes.
        texts = [b"ABCD", b"", b"x" * 55, b"y" * 56, b"z" * 200]
        path = self.write("input.txt", b"\r\n".join(texts) + b"\r\n")
        scalar = self.run_with("scalar", path)
        self.assertRun(scalar, records(*(t for t in texts if t)), totals(4, 1), 0)
        portable = self.run_with("portable", path)
        self.assertEqual((scalar.stdout, scalar.stderr), (portable.stdout, portable.stderr))

    def test_an_empty_word_is_no_word(self):
        # QUORBEL_SIMD= (set, but to nothing) means the processor's best, without a warning.
        path = self.write("input.txt", b"ABCD\r\n")
        self.assertRun(self.run_with("", path), records(b"ABCD"), totals(1, 0), 0)


class SlowInputTest(ToolTest):
    def test_a_line_in_a_fifo_gets_its_record_before_the_fifo_closes(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        process = subprocess.Popen([BINARY, fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        writer = os.open(fifo, os.O_WRONLY)
        try:
            os.write(writer, b"first\r\n")
            expected = HEADER + record(b"first")
            self.assertEqual(read_within(process.stdout, len(expected), 10), expected)
            os.write(writer, b"second\n")
            expected = record(b"second")
            self.assertEqual(read_within(process.stdout, len(expected), 10), expected)
        finally:
            os.close(writer)
            out, err = process.communicate(timeout=30)
        self.assertEqual(out, b"")
        self.assertEqual(err, totals(2, 0))
        self.assertEqual(process.returncode, 0)


THREAD_WARNING = re.compile(rb"quorbel: QUORBEL_THREADS=(.*) is not a number from 1 to 256; using (\d+)\n")


def with_threads(threads, backend=None):
    """The environment of a run with QUORBEL_THREADS set to THREADS, and QUORBEL_SIMD to BACKEND."""
    environment = dict(os.environ)
    environment["QUORBEL_THREADS"] = str(threads)
    if backend is not None:
        environment["QUORBEL_SIMD"] = backend
    return environment


def limit_file_size(size):
    """A preexec_fn: files may grow to SIZE bytes, and a write past that fails with EFBIG."""

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return limit


# Inputs whose lines fall where the threaded reader cuts the input into chunks: after thousands of
# lines, inside a line longer than a chunk, between the pieces of overlong lines, on CR LF pairs.
CHUNK_EDGES = {
    "many short lines": b"ab\n" * 50000 + b"\r\n" * 3000 + b"x\n" * 5000 + b"abc\r\n" * 9000,
    "a line longer than a chunk": b"q" * 700001 + b"\r\nafter\n" + b"r" * 300000,
    "pieces and CR LF": (b"a" * (PIECE - 1) + b"\r\n") * 40 + (b"b" * PIECE + b"\r\n") * 40
    + (b"c" * (PIECE + 1) + b"\n") * 40 + (b"d" * (2 * PIECE) + b"\r\r\n") * 10,
    "a CR at the very end": b"line\n" * 70000 + b"last\r",
    "NULs": b"ab\0cd\n\0\nxy\0\r\n" * 30000,
    "a Ctrl-Z ends it": b"ok\n" * 80000 + b"stop\x1aignored\nmore\n",
    "empty": b"",
    "only empty lines": b"\n" * 100000 + b"\r\n" * 100000,
}


@unittest.skipIf(os.environ.get("QUORBEL_TEST_VARIANT"),
                 "sets thread counts and backends itself: run once, in the plain run of the script")
class ThreadTest(ToolTest):
    """Any number of threads must write what one thread writes, byte for byte, on every path."""

    def run_with(self, threads, *args, backend=None, **options):
        options.setdefault("stdout", subprocess.PIPE)
        return subprocess.run(
            [BINARY, *args], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=with_threads(threads, backend), timeout=120, **options
        )

    def assertSameRun(self, result, expected):
        self.assertEqual(result.stdout, expected.stdout)
        self.assertEqual(result.stderr, expected.stderr)
        self.assertEqual(result.returncode, expected.returncode)

    def test_chunk_edges_give_the_same_bytes(self):
        for name, data in CHUNK_EDGES.items():
            path = self.write("input.txt", data)
            single = self.run_with(1, path)
            for threads in (2, 3, 8):
                with self.subTest(name, threads=threads):
                    self.assertSameRun(self.run_with(threads, path), single)

    def test_random_file_is_the_same_for_every_thread_count_and_backend(self):
        path = self.write("random.txt", random_text(99, 20000))
        single = self.run_with(1, path, backend="portable")
        self.assertEqual(single.returncode, 0)
        for backend in available_backends():
            for threads in (1, 2, 8):
                with self.subTest(backend=backend, threads=threads):
                    self.assertSameRun(self.run_with(threads, path, backend=backend), single)

    def test_input_from_a_pipe_in_uneven_pieces(self):
        """Reads end anywhere and the input often has to be waited for; whole lines are handed on
        before each wait."""
        data = random_text(5, 3000) + b"".join(CHUNK_EDGES.values())
        single = self.run_with(1, self.write("input.txt", data))
        for threads in (2, 8):
            with self.subTest(threads=threads):
                reader, writer = os.pipe()
                process = subprocess.Popen(
                    [BINARY], stdin=reader, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=with_threads(threads),
                )
                os.close(reader)
                generator = random.Random(threads)

                def feed():
                    with os.fdopen(writer, "wb", buffering=0) as pipe:
                        at = 0
                        try:
                            while at < len(data):
                                size = generator.choice([1, 2, 7, 100, 4096, 70000, 300000])
                                pipe.write(data[at:at + size])
                                at += size
                                if generator.random() < 0.01:
                                    time.sleep(0.002)
                        except BrokenPipeError:
                            pass  # the tool reads no further than a Ctrl-Z

                feeder = threading.Thread(target=feed)
                feeder.start()
                out, err = process.communicate(timeout=120)
                feeder.join()
                self.assertEqual(out, single.stdout)
                # A pipe cannot tell how much followed the Ctrl-Z, only that something did.
                from_pipe = re.sub(rb"; [^;\r\n]* after it (was|were) not read",
                                   b"; what followed it was not read", single.stderr)
                self.assertIn(b"what followed it", from_pipe)
                self.assertEqual(err, from_pipe)
                self.assertEqual(process.returncode, 0)

    def test_a_file_size_limit_keeps_whole_records_and_counts_only_those(self):
        """Output that fails part way (a file-size limit): the file is cut back to its last whole
        record, the totals count the records in it and the empty lines before the first record
        that is missing, and every thread count writes the same."""
        lines = [b"" if i % 7 == 3 else b"line %d" % i for i in range(30000)]
        path = self.write("input.txt", b"".join(line + b"\n" for line in lines))
        full = self.run_with(1, path).stdout
        texts = [line for line in lines if line]
        # The empty lines before each record, and after the last.
        empty_before = []
        empty = 0
        for line in lines:
            if line:
                empty_before.append(empty)
            else:
                empty += 1
        empty_before.append(empty)
        record_end = len(HEADER) + len(record(texts[0]))
        limits = [0, 1, len(HEADER) - 1, len(HEADER), len(HEADER) + 1, record_end - 1, record_end,
                  record_end + 1, 65535, 65536, 65537, 100000, 524288, len(full) - 1, len(full)]
        for limit in limits:
            runs = {}
            for threads in (1, 2, 8):
                out_path = self.path("out.txt")
                with open(out_path, "wb") as out:
                    result = self.run_with(threads, path, stdout=out, preexec_fn=limit_file_size(limit))
                with open(out_path, "rb") as out:
                    runs[threads] = (out.read(), result.stderr, result.returncode)
            with self.subTest(limit=limit):
                kept = full[:full.rfind(b"\n", 0, limit) + 1]
                whole = max(kept.count(b"\n") - 1, 0)
                if limit < len(full):
                    expected = (kept, stderr_for(whole, empty_before[whole])
                                + b"Error writing output: " + os.strerror(errno.EFBIG).encode() + b"\r\n", 8)
                else:
                    expected = (full, stderr_for(len(texts), empty), 0)
                self.assertEqual(runs[1], expected)
                self.assertEqual(runs[2], runs[1])
                self.assertEqual(runs[8], runs[1])

    def test_output_that_cannot_be_written_at_all(self):
        path = self.write("input.txt", b"".join(b"line %d\r\n" % i for i in range(30000)))
        runs = {}
        for threads in (1, 2, 8):
            with open("/dev/full", "wb") as full:
                runs[threads] = self.run_with(threads, path, stdout=full)
        self.assertEqual(runs[1].returncode, 8)
        self.assertSameRun(runs[2], runs[1])
        self.assertSameRun(runs[8], runs[1])

    def test_a_write_error_stops_reading_a_pipe_that_stays_open(self):
        for threads in (1, 2, 8):
            with self.subTest(threads=threads):
                reader, writer = os.pipe()
                with open("/dev/full", "wb") as full:
                    process = subprocess.Popen(
                        [BINARY], stdin=reader, stdout=full, stderr=subprocess.PIPE,
                        env=with_threads(threads),
                    )
                os.close(reader)
                try:
                    # Far more than the output buffer: a write must fail while the pipe stays open.
                    os.write(writer, b"".join(b"line %d\n" % i for i in range(6000)))
                    err = process.communicate(timeout=20)[1]
                finally:
                    os.close(writer)
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual(process.returncode, 8)
                self.assertTrue(err.endswith(b"Error writing output: " + os.strerror(errno.ENOSPC).encode() + b"\r\n"))

    def test_a_write_error_before_a_wait_for_input_ends_at_the_same_line(self):
        """Standard output closed and input that pauses: the records waiting before the pause fail
        to be written, one more line is read, and the counts end there, with any thread count."""
        cases = [
            # what comes before the pause, what comes after it
            (b"".join(b"record %d\r\n" % i for i in range(25)) + b"\r\n", b"last"),
            (b"a\r\nb\r\n", b"\r\nc\r\nd\r\n"),
            (b"a\r\nb\r\n", b"c\r\n\r\nd\r\n"),
            (b"a\r\nb", b"c\r\nd\r\n"),
        ]
        for before, after in cases:
            runs = {}
            for threads in (1, 2, 8):
                process = subprocess.Popen(
                    [BINARY], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    env=with_threads(threads), preexec_fn=lambda: os.close(1),
                )
                process.stdin.write(before)
                process.stdin.flush()
                time.sleep(0.3)
                try:
                    process.stdin.write(after)
                    process.stdin.close()
                except BrokenPipeError:
                    pass  # the tool may have ended already
                runs[threads] = (process.stderr.read(), process.wait(timeout=20))
                process.stderr.close()
            with self.subTest(before=before, after=after):
                self.assertEqual(runs[1][1], 8)
                self.assertTrue(runs[1][0].endswith(b"Error writing output: " + os.strerror(errno.EBADF).encode() + b"\r\n"))
                self.assertEqual(runs[2], runs[1])
                self.assertEqual(runs[8], runs[1])

    def test_a_thread_count_that_cannot_be_used_is_warned_about(self):
        path = self.write("input.txt", b"ABCD\r\n")
        # Only plain decimal digits are a number: a sign or a blank around them is no more a
        # number than "2x" is.
        for word in ["0", "-1", "two", "2x", "257", "99999999999999999999", "00000000000000000000257",
                     " 2", "+2", "2 ", "\t", "2\t", "\t2", " ", "0x2", "2.0"]:
            with self.subTest(word=word):
                result = self.run_with(word, path)
                warning = THREAD_WARNING.match(result.stderr)
                self.assertIsNotNone(warning, result.stderr)
                self.assertEqual(warning.group(1), word.encode())
                self.assertGreaterEqual(int(warning.group(2)), 1)
                self.assertEqual(result.stderr[warning.end():], totals(1, 0))
                self.assertEqual(result.stdout, records(b"ABCD"))
        # An empty value is no value: the default, without a warning.
        for word in ["1", "2", "256", "007", ""]:
            with self.subTest(word=word):
                self.assertRun(self.run_with(word, path), records(b"ABCD"), totals(1, 0), 0)

    def test_threads_beyond_four_per_processor_are_not_started(self):
        """Threads beyond four per processor only queue for the processors, each with its chunks'
        memory: a larger count is lowered to that, without a warning. The counts are compared with
        one another, as a sanitizer's runtime adds a thread of its own to a threaded run."""
        processors = sorted(os.sched_getaffinity(0))
        for allowed in (1, 2):
            if allowed > len(processors):
                continue
            limit = 4 * allowed
            with self.subTest(processors=allowed):
                running = {wanted: self.threads_running(processors[:allowed], wanted)
                           for wanted in (limit - 1, limit, limit + 1, 256)}
                self.assertEqual(running[limit], running[limit - 1] + 1, "the limit itself is run")
                self.assertEqual(running[limit + 1], running[limit])
                self.assertEqual(running[256], running[limit])

    def threads_running(self, processors, threads):
        """The threads of the tool run with QUORBEL_THREADS=THREADS on PROCESSORS, once it reads."""
        process = subprocess.Popen(
            [BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=with_threads(threads), preexec_fn=lambda: os.sched_setaffinity(0, processors),
        )
        try:
            # Its record out means the tool is reading, with every thread it runs started.
            process.stdin.write(b"ABCD\n")
            process.stdin.flush()
            expected = records(b"ABCD")
            self.assertEqual(read_within(process.stdout, len(expected), 10), expected)
            running = len(os.listdir(f"/proc/{process.pid}/task"))
        finally:
            out, err = process.communicate(timeout=30)
        self.assertEqual((out, err, process.returncode), (b"", totals(1, 0), 0))
        return running

@unittest.skipIf(os.environ.get("QUORBEL_TEST_VARIANT"),
                 "sets thread counts itself: run once, in the plain run of the script")
class StopSignalTest(ToolTest):
    """SIGINT, SIGTERM and SIGHUP: every record completed goes out whole, nothing of a line not
    read whole, no totals, and the tool ends by the signal."""

    STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def start(self, threads, *args, **options):
        return subprocess.Popen([BINARY, *args], stderr=subprocess.PIPE, env=with_threads(threads), **options)

    def test_lines_sent_before_the_signal_all_get_their_records(self):
        lines = [b"line %d" % i for i in range(60000)]
        for threads in (1, 2, 8):
            for stop in self.STOP_SIGNALS:
                with self.subTest(threads=threads, signal=stop.name):
                    out_path = self.path("out.txt")
                    with open(out_path, "wb") as out:
                        process = self.start(threads, stdin=subprocess.PIPE, stdout=out)
                        # The pipe stays open: the tool reads all of it and waits for more, with
                        # a line that has not ended yet. A thread feeds it, as the progress lines
                        # fill standard error's pipe meanwhile.
                        data = b"".join(line + b"\n" for line in lines) + b"not ended"
                        feeder = threading.Thread(target=lambda: (process.stdin.write(data), process.stdin.flush()))
                        feeder.start()
                        wait_for_progress(process.stderr, 60000)
                        feeder.join()
                        process.send_signal(stop)
                        err = process.stderr.read()
                        status = process.wait(timeout=20)
                        process.stdin.close()
                        process.stderr.close()
                    with open(out_path, "rb") as out:
                        self.assertEqual(out.read(), records(*lines))
                    self.assertEqual(status, -stop)
                    self.assertNotIn(b"Final", err)

    def test_a_signal_while_writing_leaves_whole_records(self):
        """A reader that is slow: the tool waits to write when the signal comes, and then ends with
        the records it had completed, never a torn one."""
        path = self.write("input.txt", b"".join(b"line %d of many\n" % i for i in range(400000)))
        full = self.run_tool(path).stdout
        for threads in (1, 2, 8):
            with self.subTest(threads=threads):
                # Standard error goes to a file: the progress of the records still written after
                # the signal can exceed a pipe's capacity while the test reads standard output.
                with open(self.path("err.txt"), "wb") as err:
                    process = subprocess.Popen([BINARY, path], stdout=subprocess.PIPE, stderr=err,
                                               env=with_threads(threads))
                got = process.stdout.read(200000)
                process.send_signal(signal.SIGTERM)
                got += process.stdout.read()
                process.stdout.close()
                self.assertEqual(process.wait(timeout=20), -signal.SIGTERM)
                self.assertLess(len(got), len(full))
                self.assertTrue(got.endswith(b"\r\n"), got[-100:])
                self.assertEqual(got, full[:len(got)])

    def test_a_signal_ignored_at_start_stays_ignored(self):
        """nohup, or a background job of a script: the tool runs on to the end."""
        for threads in (1, 2):
            with self.subTest(threads=threads):
                process = self.start(threads, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
                process.stdin.write(b"ABCD\n" * 20)
                process.stdin.flush()
                wait_for_progress(process.stderr, 20)
                process.send_signal(signal.SIGHUP)
                out, err = process.communicate(b"last\n", timeout=20)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(out, records(*[b"ABCD"] * 20, b"last"))
                self.assertTrue(err.endswith(totals(21, 0)), err[-100:])


def wait_for_progress(stream, count):
    """Reads the tool's standard error until it shows COUNT records done."""
    wanted = progress(count)
    seen = b""
    while wanted not in seen:
        ready, _, _ = select.select([stream], [], [], 20)
        if not ready:
            raise AssertionError(f"no progress {count} within 20 s: {seen[-200:]!r}")
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            raise AssertionError(f"standard error ended before progress {count}: {seen[-200:]!r}")
        seen += chunk


def numbered_lines(count, tag):
    return b"".join(b"%s line %d, %s\r\n" % (tag, i, b"x" * (i % 29)) for i in range(count))


@unittest.skipIf(os.environ.get("QUORBEL_TEST_VARIANT"),
                 "sets thread counts itself: run once, in the plain run of the script")
class SharedOutputTest(ToolTest):
    """Standard output shared with standard error or with other writers: every byte of each
    writer is kept, records stay whole, and each writer's bytes stay in its own order. Enough
    records that progress lines go out while records are still being written."""

    def shell(self, script, threads, **values):
        """Runs SCRIPT under sh in the folder, $Q the binary and $1.. the VALUES."""
        return subprocess.run(["sh", "-c", script, "sh", *values.values()], cwd=self.folder.name,
                              env={**with_threads(threads), "Q": BINARY}, stderr=subprocess.PIPE,
                              timeout=120)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertInterleaving(self, got, runs):
        """GOT is the lines of every byte string of RUNS, each in its own order, taken a whole line
        at a time: nothing lost, nothing added, no line torn."""
        # Every run's header is the same line: counted apart, not placed in a run's order.
        lines = [[line for line in run.splitlines(keepends=True) if line != HEADER] for run in runs]
        got_lines = got.splitlines(keepends=True)
        self.assertEqual(got_lines.count(HEADER), sum(run.count(HEADER) for run in runs))
        at = [0] * len(runs)
        for number, line in enumerate(line for line in got_lines if line != HEADER):
            for k, own in enumerate(lines):
                if at[k] < len(own) and own[at[k]] == line:
                    at[k] += 1
                    break
            else:
                self.fail(f"line {number} belongs to no writer, or comes out of its order: {line[:120]!r}")
        self.assertEqual(at, [len(own) for own in lines], "lines of a writer are missing")

    def assertSameBytes(self, got, expected, what):
        """A short message where megabytes differ: unittest's own diff of them takes minutes."""
        if got != expected:
            at = next((k for k, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            self.fail(f"{what}: {len(got)} bytes instead of {len(expected)}, first difference at byte {at}: "
                      f"{got[at:at + 80]!r} instead of {expected[at:at + 80]!r}")

    def test_standard_error_on_the_same_file(self):
        path = self.write("input.txt", numbered_lines(100000, b"one"))
        alone = self.run_tool(path)
        for threads in (1, 2, 8):
            with self.subTest(threads=threads):
                result = self.shell('"$Q" "$1" > out.csv 2>&1', threads, input=path)
                self.assertEqual(result.returncode, 0, result.stderr)
                both = self.read("out.csv")
                out, err = split_shared(both)
                self.assertSameBytes(out, alone.stdout, "records")
                self.assertSameBytes(err, alone.stderr, "progress and totals")
                self.assertTrue(both.endswith(totals(100000, 0)))

    def test_two_runs_writing_one_output(self):
        """xargs -P2 quorbel > all.csv: both runs' records are all there, each whole."""
        one = self.write("one.txt", numbered_lines(150000, b"one"))
        two = self.write("two.txt", numbered_lines(150000, b"two"))
        expected = [self.run_tool(one).stdout, self.run_tool(two).stdout]
        for threads in (1, 2, 8):
            with self.subTest(threads=threads):
                result = self.shell('printf "%s\\n" "$1" "$2" | xargs -P2 -n1 "$Q" > all.csv', threads,
                                    one=one, two=two)
                self.assertEqual(result.returncode, 0, result.stderr[-300:])
                self.assertInterleaving(self.read("all.csv"), expected)

    def test_beside_another_writer(self):
        """{ quorbel a & yes | head -c 5M; wait; } > out: every record and every y of yes."""
        path = self.write("input.txt", numbered_lines(150000, b"one"))
        records_alone = self.run_tool(path).stdout
        size = 5 << 20
        for threads in (1, 2, 8):
            with self.subTest(threads=threads):
                result = self.shell('{ "$Q" "$1" & yes | head -c %d; wait; } > out.csv' % size, threads,
                                    input=path)
                self.assertEqual(result.returncode, 0, result.stderr[-300:])
                self.assertInterleaving(self.read("out.csv"), [records_alone, b"y\n" * (size // 2)])


class InputIsOutputTest(ToolTest):
    """Records written into the file being read would be read back or overwrite unread input:
    refused before anything is read or written, whatever name or link reaches the file."""

    def test_refused_and_the_input_left_as_it_was(self):
        data = numbered_lines(20000, b"in")
        cases = [
            # what, shell command ($Q the tool), the name in the message
            ("appended to", '"$Q" in.txt >> in.txt', b"in.txt"),
            ("opened for reading and writing", '"$Q" in.txt 1<> in.txt', b"in.txt"),
            ("standard input appended to", '"$Q" < in.txt >> in.txt', b"standard input"),
            ("through a hard link", '"$Q" hard.txt >> in.txt', b"hard.txt"),
            ("through a symbolic link", '"$Q" soft.txt 1<> in.txt', b"soft.txt"),
            ("the output is the link", '"$Q" in.txt >> soft.txt', b"in.txt"),
        ]
        for what, script, name in cases:
            for threads in (1, 4):
                with self.subTest(what, threads=threads):
                    self.write("in.txt", data)
                    for link in ("hard.txt", "soft.txt"):
                        if os.path.lexists(self.path(link)):
                            os.remove(self.path(link))
                    os.link(self.path("in.txt"), self.path("hard.txt"))
                    os.symlink("in.txt", self.path("soft.txt"))
                    # A tool that read its own records back would grow the file until the disk
                    # is full: a limit stops it.
                    result = subprocess.run(["sh", "-c", script], cwd=self.folder.name,
                                            env={**with_threads(threads), "Q": BINARY},
                                            stderr=subprocess.PIPE, timeout=60,
                                            preexec_fn=limit_file_size(4 * len(data)))
                    self.assertEqual(result.stderr, b"quorbel: " + name + b": input file is output file\r\n")
                    self.assertEqual(result.returncode, 2)
                    with open(self.path("in.txt"), "rb") as f:
                        self.assertEqual(f.read(), data)

    def test_a_copy_of_the_input_is_another_file(self):
        data = numbered_lines(100, b"in")
        self.write("in.txt", data)
        self.write("copy.txt", data)
        with open(self.path("copy.txt"), "ab") as out:
            result = self.run_tool("in.txt", stdout=out)
        self.assertEqual(result.returncode, 0)
        with open(self.path("copy.txt"), "rb") as f:
            self.assertEqual(f.read(), data + self.run_tool("in.txt").stdout)


class CtrlZNoticeTest(ToolTest):
    """A Ctrl-Z ends the input by rule; when bytes follow it, one line says so before the totals,
    and the records and the status stay as they were."""

    def test_amounts_after_a_ctrl_z_in_a_file(self):
        cases = [
            # bytes after the Ctrl-Z, how the line tells them
            (0, None),
            (1, b"1 byte after it was not read"),
            (2, b"2 bytes after it were not read"),
            (999999, b"999999 bytes after it were not read"),
            (1000000, b"1.0 MB after it were not read"),
            (1449999, b"1.4 MB after it were not read"),
            (9950000, b"10 MB after it were not read"),
            (58300000, b"58 MB after it were not read"),
        ]
        head = b"ab\r\ncd\x1a"
        for after, told in cases:
            with self.subTest(after=after):
                path = self.write("input.txt", head)
                os.truncate(path, len(head) + after)  # a sparse tail: NUL bytes, never read
                result = self.run_tool(path)
                said = b"" if told is None else b"quorbel: the input ended at a Ctrl-Z (0x1A) at byte 6; " + told + b"\r\n"
                self.assertRun(result, records(b"ab", b"cd"), said + totals(2, 0), 0)

    def test_from_where_standard_input_stands(self):
        data = b"skipped\n" + b"ab\n\x1axyz"
        path = self.write("input.txt", data)
        with open(path, "rb") as stdin:
            os.lseek(stdin.fileno(), 8, os.SEEK_SET)
            result = self.run_tool(stdin=stdin)
        # The byte is counted from the file's start, as a reader of the file finds it.
        self.assertRun(result, records(b"ab"), ctrl_z_line(11, 3) + totals(1, 0), 0)

    def test_after_progress_lines_the_notice_starts_a_line(self):
        data = b"".join(b"line %d\n" % i for i in range(25)) + b"\x1arest\n"
        result = self.run_tool(self.write("input.txt", data))
        texts = [b"line %d" % i for i in range(25)]
        self.assertEqual(result.stderr, progress(10) + progress(20) + b"\r\n" + ctrl_z_line(len(data) - 6, 5)
                         + totals(25, 0))

    def test_from_a_pipe(self):
        cases = [
            # what, writes of the producer, a line expected
            ("bytes after it in the same write", [b"ab\ncd\x1aef\n"], True),
            ("bytes after it in a later write", [b"ab\ncd\x1a", b"ef\n"], True),
            ("the Ctrl-Z is the last byte", [b"ab\ncd\x1a"], False),
        ]
        for what, writes, told in cases:
            with self.subTest(what):
                reader, writer = os.pipe()
                process = subprocess.Popen([BINARY], stdin=reader, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                os.close(reader)
                try:
                    for k, chunk in enumerate(writes):
                        if k > 0:
                            time.sleep(0.2)  # the tool has read the first write by now
                        os.write(writer, chunk)
                except BrokenPipeError:
                    pass
                finally:
                    os.close(writer)
                out, err = process.communicate(timeout=30)
                self.assertEqual(out, records(b"ab", b"cd"))
                self.assertEqual(err, (ctrl_z_line(5) if told else b"") + totals(2, 0))
                self.assertEqual(process.returncode, 0)


class ProgressSettingTest(ToolTest):
    def test_quorbel_progress(self):
        data = b"".join(b"line %d\n" % i for i in range(25))
        texts = [b"line %d" % i for i in range(25)]
        warning = b"quorbel: QUORBEL_PROGRESS=%s is not on or off; using on\n"
        cases = [
            # value (None: not set), what standard error holds
            (None, stderr_for(25, 0)),
            ("", stderr_for(25, 0)),
            ("on", stderr_for(25, 0)),
            ("off", totals(25, 0)),
            ("OFF", warning % b"OFF" + stderr_for(25, 0)),
            ("0", warning % b"0" + stderr_for(25, 0)),
            ("off ", warning % b"off " + stderr_for(25, 0)),
        ]
        path = self.write("input.txt", data)
        for value, errors in cases:
            with self.subTest(value=value):
                environment = {k: v for k, v in os.environ.items() if k != "QUORBEL_PROGRESS"}
                if value is not None:
                    environment["QUORBEL_PROGRESS"] = value
                result = subprocess.run([BINARY, path], env=environment, capture_output=True, timeout=60)
                self.assertRun(result, records(*texts), errors, 0)

    def test_off_keeps_every_message(self):
        environment = dict(os.environ, QUORBEL_PROGRESS="off")
        data = b"".join(b"line %d\n" % i for i in range(25)) + b"\x1amore\n"
        result = subprocess.run([BINARY, self.write("input.txt", data)], env=environment,
                                capture_output=True, timeout=60)
        # No progress line came before: the notice needs no line of its own first.
        self.assertEqual(result.stderr, ctrl_z_line(len(data) - 6, 5) + totals(25, 0))
        result = subprocess.run([BINARY, "missing.txt"], env=environment, cwd=self.folder.name,
                                capture_output=True, timeout=60)
        self.assertEqual(result.stderr, cant_open_reason(b"missing.txt", errno.ENOENT))


class SampleTest(ToolTest):
    def test_bundled_sample(self):
        sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "sample.txt")
        with open(sample, "rb") as f:
            data = f.read()
        lines = data.replace(b"\r\n", b"\n").split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        self.assertTrue(all(b"\r" not in line and b"\0" not in line and len(line) < PIECE for line in lines))
        texts = [line for line in lines if line]
        self.assertFileGives(data, texts, len(lines) - len(texts))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2 and sys.argv[1] == "--backend":
        # Run under QUORBEL_SIMD=<backend>, which the caller has set; a processor without it
        # would warn on every run, so the whole script is skipped there.
        wanted = sys.argv[2]
        del sys.argv[1:3]
        if wanted not in available_backends():
            print(f"{wanted} backend not available on this processor")
            sys.exit(0)
    unittest.main()
