"""A child process whose standard output is read while it runs, so that a
test can act (send it a signal) once the child has written something, for
example the bridge's line that a wait has begun."""

import os
import signal
import subprocess
import threading

GUARD_S = 120  # hang guard only


class Child:
    def __init__(self, argv, cwd=None, env=None):
        self.process = subprocess.Popen(argv, cwd=cwd, env=dict(os.environ if env is None else env),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._text = ""
        self._ended = False
        self._changed = threading.Condition()
        self._errors = []
        self._readers = [threading.Thread(target=self._read, daemon=True),
                         threading.Thread(target=lambda: self._errors.append(
                             self.process.stderr.read()), daemon=True)]
        for reader in self._readers:
            reader.start()
        self.stderr = ""

    def _read(self):
        # Chunks, not lines: the bridge's wait writes its dots without a line end.
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            with self._changed:
                if not chunk:
                    self._ended = True
                else:
                    self._text += chunk.decode("utf-8", "replace")
                self._changed.notify_all()
            if not chunk:
                return

    @property
    def output(self):
        with self._changed:
            return self._text

    def wait_for(self, text, count=1, after=None):
        """Blocks until `text` was written `count` times (after the first
        `after`, when given)."""
        def seen():
            start = 0
            if after is not None:
                start = self._text.find(after)
                if start < 0:
                    return 0
                start += len(after)
            return self._text.count(text, start)

        with self._changed:
            self._changed.wait_for(lambda: self._ended or seen() >= count, GUARD_S)
            assert seen() >= count, f"the child never wrote {text!r}:\n{self._text}"

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def finish(self):
        """Waits for the end; the exit status (stderr in self.stderr)."""
        try:
            self.process.wait(GUARD_S)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(GUARD_S)
        self.stderr = b"".join(self._errors).decode("utf-8", "replace")
        return self.process.returncode


# Child-script code: the bridge's log (file descriptor 1) goes to the file
# named by the first argument, and logged(text, count) blocks until the log
# holds `text` `count` times, so that a thread of the child can act once its
# main thread's wait has begun.
LOG_TO_FILE = r'''
import os as _os, sys as _sys, time as _time
_log = open(_sys.argv[1], "w")
_os.dup2(_log.fileno(), 1)
_sys.argv.pop(1)

def logged(text, count=1, guard_s=120):
    deadline = _time.monotonic() + guard_s
    with open(_log.name) as log:
        while log.read().count(text) < count:
            assert _time.monotonic() < deadline, "never logged " + repr(text)
            _time.sleep(0.005)
            log.seek(0)
'''
