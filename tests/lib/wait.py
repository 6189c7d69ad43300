"""Bounded waits for the tests, the benchmark and the demo: polling a
condition, and the lines a process prints.

    from wait import Lines, wait_for
    wait_for(lambda: os.path.exists(path), 5, what="the socket")
    out = Lines(proc)                       # proc started with stdout=PIPE, text=True
    t, line = out.wait(lambda l: l.startswith("registered"), 10, what="registration")
"""

import threading
import time


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate() until it returns a true value or timeout seconds pass.
    Returns that value; raises TimeoutError otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Lines:
    """Collects a process's output lines (with the monotonic time each was
    read) on a thread; waits on them with a bound."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cursor = 0  # where next() goes on looking
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                with self._cond:
                    self.lines.append((time.monotonic(), line.rstrip("\n")))
                    self._cond.notify_all()
        except (OSError, ValueError):  # the pipe was closed at cleanup
            pass
        with self._cond:
            self.lines.append((time.monotonic(), None))  # end of output
            self._cond.notify_all()

    def _find(self, predicate, timeout, start, what):
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self.lines):
                    t, line = self.lines[i]
                    if line is None:
                        raise EOFError(f"output ended while waiting for {what}: {self.text()}")
                    if predicate(line):
                        return i, t, line
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout}s; output: {self.text()}")
                self._cond.wait(left)

    def wait(self, predicate, timeout, start=0, what="line"):
        """The first (time, line) at index >= start for which predicate(line)
        holds; raises TimeoutError after timeout seconds (EOFError when the
        output ends first)."""
        _, t, line = self._find(predicate, timeout, start, what)
        return t, line

    def next(self, predicate, timeout, what="line"):
        """As wait(), from where the last next() stopped: each line is
        matched by next() once at most."""
        i, t, line = self._find(predicate, timeout, self.cursor, what)
        self.cursor = i + 1
        return t, line

    def rest(self, timeout=5):
        """The lines after the last one next() returned, once the output has
        ended (TimeoutError if it does not end in time)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.lines or self.lines[-1][1] is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"output still open after {timeout}s")
                self._cond.wait(left)
            return [l for _, l in self.lines[self.cursor:-1]]

    def text(self):
        return "\n".join(l for _, l in self.lines if l is not None)

    def count(self):
        with self._cond:
            return len(self.lines)
