"""Runs the programs under test as real processes, with a deadline on every wait.

A background thread reads each captured stream line by line, so a test can wait for a line that
announces readiness (a listening port) without sleeping, and still see everything printed.
"""
import queue
import re
import signal
import subprocess
import threading
import time

# Generous enough for sanitizer builds on two cores; every wait below is bounded by it.
DEADLINE = 20.0


class Stream:
    """The lines of one captured pipe, kept both as a queue (for waiting) and as a list."""

    def __init__(self, pipe):
        self._lines = queue.Queue()
        self.seen = []
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.seen.append(line)
            self._lines.put(line)
        pipe.close()
        self._lines.put(None)

    def expect(self, pattern, timeout=DEADLINE):
        """Waits for a line matching `pattern` (a regular expression) and returns the match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s; saw {self.seen!r}")
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"stream ended before a line matching {pattern!r}; saw {self.seen!r}")
            match = regex.search(line)
            if match:
                return match

    def text(self):
        self._thread.join(timeout=DEADLINE)
        return "\n".join(self.seen)


class Process:
    """A running program. stdout is captured line by line unless a file object is given, or
    subprocess.PIPE, which leaves the pipe to the test (stdout_pipe). stdin=subprocess.PIPE lets
    the test feed input (send_input)."""

    def __init__(self, argv, stdin=subprocess.DEVNULL, stdout=None, env=None):
        self.argv = argv
        self._proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout or subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env)
        self.stdout = Stream(self._proc.stdout) if stdout is None else None
        self.stderr = Stream(self._proc.stderr)

    @property
    def pid(self):
        return self._proc.pid

    def stdout_pipe(self):
        """The read end of stdout, when it was started with stdout=subprocess.PIPE."""
        return self._proc.stdout

    def send_input(self, data):
        self._proc.stdin.write(data)
        self._proc.stdin.flush()

    def signal(self, number):
        self._proc.send_signal(number)

    def running(self):
        return self._proc.poll() is None

    def wait(self, timeout=DEADLINE):
        try:
            return self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
            raise AssertionError(f"{self.argv[0]} did not exit within {timeout} s; "
                                 f"stderr: {self.stderr.seen!r}")

    def terminate(self, timeout=DEADLINE):
        """Asks the program to stop (SIGTERM) and returns its exit status."""
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()


def run(argv, input=None, timeout=DEADLINE, env=None):
    """Runs a program to completion; returns the CompletedProcess with bytes stdout and stderr."""
    return subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=env, stdin=None if input is not None else subprocess.DEVNULL)
