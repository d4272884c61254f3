"""A redis-server of the tests' own: Debian's package, started on a free loopback port in a scratch folder."""

import os
import shutil
import socket
import subprocess
import time

import outside


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RedisServer:
    """One redis-server process listening on 127.0.0.1 only.

    By default nothing is saved to disk. With `durable`, every write goes to an append-only file that is synced
    before the server answers, so that a restart (`stop`, then `start` again on the same port) loses nothing; with
    `password`, clients must give it.
    """

    def __init__(self, directory, *, durable=False, password=None):
        self.directory = str(directory)
        self.durable = durable
        self.password = password
        self.process = None
        self.port = None

    @property
    def url(self):
        return "redis://127.0.0.1:%d/0" % self.port

    def start(self, attempts=5):
        binary = shutil.which("redis-server")
        if binary is None:
            raise RuntimeError("redis-server is not installed (scripts/test.sh installs Debian's package)")
        restart = self.port is not None
        for _ in range(1 if restart else attempts):
            # Another program may take the port between the probe and the server's bind: then try another. A
            # restart keeps its port, since its clients know it.
            if not restart:
                self.port = _free_port()
            log = open(os.path.join(self.directory, "redis-%d.log" % self.port), "wb")
            environment = outside.environment()
            self.process = subprocess.Popen(
                [
                    binary,
                    "--port",
                    str(self.port),
                    "--bind",
                    "127.0.0.1",
                    "--save",
                    "",
                    "--appendonly",
                    "yes" if self.durable else "no",
                    "--appendfsync",
                    "always",
                    "--dir",
                    self.directory,
                    "--daemonize",
                    "no",
                ]
                + (["--requirepass", self.password] if self.password else []),
                stdout=log,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                env=environment,
            )
            log.close()
            if self._answers(10.0):
                return self
            self.stop()
        raise RuntimeError("redis-server did not start; see the logs in %s" % self.directory)

    def _answers(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as connection:
                    connection.sendall(b"PING\r\n")
                    # A server that wants a password answers, with NOAUTH.
                    if connection.recv(64).startswith((b"+PONG", b"-NOAUTH")):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
