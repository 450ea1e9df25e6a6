#!/usr/bin/python3
"""Stand-in for the GUI's local socket UI_SOCKET.

quiltnet connects once per message and writes one short text (the probe "hello", JSON texts
ended by a zero byte, or the firewall notices without one); it never reads an answer. The
stand-in accepts every connection, reads it to its end and records the bytes as one message.

Used as a module by the end-to-end tests, or on its own:
    gui_socket_standin.py /path/to/UI_SOCKET      (prints each message as Python bytes)
"""

import os
import socket
import sys
import threading
import time


class GuiSocketStandin:
    """A UNIX stream server at `path` that records every message it receives."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Condition()
        self._messages = []  # (monotonic time, bytes)
        self._sock = None
        self._thread = None
        self._stop = False

    def start(self):
        if os.path.lexists(self.path):
            os.unlink(self.path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops listening and removes the socket file, as a GUI that went away."""
        self._stop = True
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if os.path.lexists(self.path):
            os.unlink(self.path)

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(2.0)
                data = b""
                try:
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
            with self._lock:
                self._messages.append((time.monotonic(), data))
                self._lock.notify_all()

    def messages(self):
        with self._lock:
            return [m for _, m in self._messages]

    def wait_for(self, predicate, timeout, since=0.0):
        """The first message received after `since` (monotonic) that satisfies `predicate`,
        or None when none came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for t, m in self._messages:
                    if t >= since and predicate(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: gui_socket_standin.py <socket path>")
    gui = GuiSocketStandin(sys.argv[1]).start()
    seen = 0
    try:
        while True:
            msgs = gui.messages()
            for m in msgs[seen:]:
                print(repr(m), flush=True)
            seen = len(msgs)
            time.sleep(0.2)
    except KeyboardInterrupt:
        gui.stop()
