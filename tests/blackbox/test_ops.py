"""Operations: the listeners (public and admin) and what their start-up
reports, the admin endpoints /livez, /readyz and /metrics, and the drain on
SIGTERM and SIGINT."""

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import BASE_URL, LOG_LINE, Service, create_database, drop_database, free_port, multipart
from harness import no_db


def held_port():
    """A port of 127.0.0.1 that a socket of this test listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


class ListenFailures(unittest.TestCase):
    """A listener that cannot be set up ends the start with its one fatal
    line: "server listening" must never be logged by a replica that is not
    listening, since a supervisor takes that line as the sign that it is up."""

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        cls.dbname = create_database()

    @classmethod
    def tearDownClass(cls):
        drop_database(cls.dbname)

    def test_failures(self):
        holder, taken = held_port()
        self.addCleanup(holder.close)
        cases = [
            ("public port taken", {"PORT": str(taken)},
             rf"server failed: listen tcp :{taken}: bind: address already in use"),
            ("public port unknown", {"PORT": "abc"}, r"server failed: listen tcp :abc: unknown port"),
            ("bind address not on this host", {"BIND_ADDR": "192.0.2.1"},
             r"server failed: listen tcp 192\.0\.2\.1:\d+: bind: cannot assign requested address"),
            ("bind address no address", {"BIND_ADDR": "no such host."},
             r"server failed: listen tcp no such host\.:\d+: lookup no such host\.: .+"),
            ("admin port taken", {"ADMIN_ADDR": f"127.0.0.1:{taken}"},
             rf"server failed: listen tcp 127\.0\.0\.1:{taken}: bind: address already in use"),
            ("admin port unknown", {"ADMIN_ADDR": "127.0.0.1:abc"},
             r"server failed: listen tcp 127\.0\.0\.1:abc: unknown port"),
            ("admin address without a port", {"ADMIN_ADDR": "127.0.0.1"},
             r'load config: invalid ADMIN_ADDR "127\.0\.0\.1" \(host:port or off\)'),
            ("drain seconds not a number", {"DRAIN_SECONDS": "ten"},
             r'load config: invalid DRAIN_SECONDS "ten" \(whole seconds\)'),
        ]
        for name, env, expect in cases:
            with self.subTest(name):
                svc = Service(start=False, database=self.dbname, env=env)
                try:
                    svc.start(wait=False)
                    rc = svc.wait_exit()
                    self.assertEqual(rc, 1, svc.lines)
                    self.assertEqual(len(svc.messages()), 1, svc.lines)
                    self.assertRegex(svc.messages()[0], "^" + expect + "$")
                finally:
                    svc.close()


if __name__ == "__main__":
    unittest.main()
