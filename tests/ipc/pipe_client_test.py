#!/usr/bin/env python3
"""Drives `halvo serve` through its command pipe with clients that are not
Halvo's code: Python's own AF_UNIX/SOCK_SEQPACKET sockets, and socat.

Usage: pipe_client_test.py --halvo PATH [unittest arguments, e.g. a class name]
Each test class starts its own server on a fresh machine root.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HALVO = None
NOBODY = 65534
SHUTDOWN_LINE = "=== HALVO Engine Shutting Down ==="


def exchange(path, data, timeout=10.0):
    """Sends one message and returns the answer, or None when the server
    closed the connection without answering."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(timeout)
        s.connect(path)
        try:
            # The server may refuse and close before the message is sent.
            s.send(data)
            answer = s.recv(1 << 20)
        except (BrokenPipeError, ConnectionResetError):
            return None
        return answer if answer else None


class Server:
    """One `halvo serve` process on its own temporary machine root."""

    def __init__(self, *args, tz="UTC"):
        self.root = tempfile.mkdtemp(prefix="halvo-ipc-")
        os.chmod(self.root, 0o755)  # let the unprivileged clients reach the pipe folder
        # A system folder for real-time protection to watch.
        os.makedirs(os.path.join(self.root, "drive_c", "Users"))
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("HALVO_")}
        self.env.update(HALVO_ROOT=self.root, TZ=tz)
        self.pipe_dir = os.path.join(self.root, "pipe")
        self.socket = os.path.join(self.pipe_dir, "HalvoEngine")
        self.log_path = os.path.join(self.root, "drive_c", "ProgramData", "Halvo", "Logs", "halvo.log")
        self.proc = subprocess.Popen([HALVO, "serve", *args], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                    s.connect(self.socket)
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("halvo serve ended: " + self.proc.stderr.read().decode())
                if time.monotonic() > deadline:
                    raise RuntimeError("halvo serve does not listen on " + self.socket)
                time.sleep(0.02)

    def call(self, data, timeout=10.0):
        if isinstance(data, str):
            data = data.encode()
        return exchange(self.socket, data, timeout)

    def signal(self, signum, limit=5.0):
        """Sends `signum`; returns the exit status and the seconds to exit."""
        start = time.monotonic()
        self.proc.send_signal(signum)
        status = self.proc.wait(limit)
        return status, time.monotonic() - start

    def log_lines(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [line.rstrip("\n")[34:] for line in f]

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def run_cli(self, *args):
        return subprocess.run([HALVO, *args], env=self.env, capture_output=True, timeout=60)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


def as_nobody(body):
    """Runs `body` in a forked child as nobody; returns its exit status
    (body's return value, 10 when privileges cannot be dropped)."""
    pid = os.fork()
    if pid == 0:
        code = 10
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            code = body()
        except BaseException:  # noqa: B902 - the child must always _exit
            code = 20
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


class ProtocolTest(unittest.TestCase):
    """Every fixed answer of the command table, byte for byte."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_fixed_answers(self):
        type_error = ('{"error":"[json.exception.type_error.302] type must be string, '
                      'but is %s","success":false}')
        cases = [
            ('{"command":"getQuarantineList","params":{"x":1}}', '{"items":[],"success":true}'),
            ('{"command":"getQuarantineList"}', '{"items":[],"success":true}'),
            ('{"command":"quarantine"}', '{"error":"Not implemented","success":false}'),
            ('{"command":"quarantine","params":"C:\\\\x"}', '{"error":"Not implemented","success":false}'),
            ('{"command":"quarantine","params":{"path":"C:\\\\x"}}',
             '{"error":"C:\\\\x: No such file or directory","success":false}'),
            ('{"command":"restore","params":{"id":"0123456789abcdef"}}',
             '{"error":"no quarantined item has the id 0123456789abcdef","success":false}'),
            ('{"command":"deleteQuarantined","params":{"id":"../config"}}',
             '{"error":"no quarantined item has the id ../config","success":false}'),
            ('{"command":"restore"}', '{"error":"Not implemented","success":false}'),
            ('{"command":"Scan"}', '{"error":"Unknown command","success":false}'),
            ('{"command":"scan "}', '{"error":"Unknown command","success":false}'),
            ('{"command":""}', '{"error":"Unknown command","success":false}'),
            ('{"command":"scan"}', '{"error":"Missing path parameter","success":false}'),
            ('{"command":"scan","params":"C:\\\\x"}', '{"error":"Missing path parameter","success":false}'),
            ('{"command":"scan","params":{"Path":"/x"}}', '{"error":"Missing path parameter","success":false}'),
            ('{"command":"scan","params":{"path":5}}', type_error % "number"),
            ('{"command":"scan","params":{"path":["/x"]}}', type_error % "array"),
            ('{"command":5}', type_error % "number"),
            ('{"command":null}', type_error % "null"),
            ('{"command":{"name":"scan"}}', type_error % "object"),
            ('["command","getHealth"]', '{"error":"Missing command","success":false}'),
            ('"getHealth"', '{"error":"Missing command","success":false}'),
            ('{}', '{"error":"Missing command","success":false}'),
            ('{"params":{"path":"/x"}}', '{"error":"Missing command","success":false}'),
            ('42', '{"error":"Missing command","success":false}'),
            # The later of two equal keys wins.
            ('{"command":"restore","command":"getQuarantineList"}', '{"items":[],"success":true}'),
            ('\ufeff {"command" : "getQuarantineList"}\r\n', '{"items":[],"success":true}'),
            ('{"command":"getQuarantineList"} // note',
             '{"error":"[json.exception.parse_error.101] parse error at line 1, column 33: syntax error '
             'while parsing value - invalid literal; last read: \'\\"getQuarantineList\\"} /\'; '
             'expected end of input","success":false}'),
            ('{"command":"getQuarantineList",}',
             '{"error":"[json.exception.parse_error.101] parse error at line 1, column 32: syntax error '
             'while parsing object key - unexpected \'}\'; expected string literal","success":false}'),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                self.assertEqual(self.server.call(request), answer.encode())

    def test_invalid_utf8_in_the_parser_message_becomes_replacement_characters(self):
        answer = self.server.call(b'{"command":"\xff\xfe"}')
        self.assertEqual(
            answer.decode("utf-8"),
            '{"error":"[json.exception.parse_error.101] parse error at line 1, column 13: syntax error '
            'while parsing value - invalid string: ill-formed UTF-8 byte; last read: \'\\"\ufffd\'",'
            '"success":false}')

    def test_health_realtime_and_optimize(self):
        # halvo serve installs the starter database when the machine root has
        # none: its version is whatever that database says.
        first = json.loads(self.server.call('{"command":"getHealth"}'))
        version = first["dbVersion"]
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        health = ('{"dbVersion":"%s","lastScan":"1970-01-01 00:00:00","realtimeActive":%s,'
                  '"score":%d,"success":true,"threatsDetected":0%s}')
        self.assertEqual(self.server.call('{"command":"getHealth"}'),
                         (health % (version, "false", 70, "")).encode())
        self.assertEqual(self.server.call('{"command":"startRealtime","params":[]}'), b'{"success":true}')
        # While it runs, the answer names the folders it watches.
        self.assertEqual(self.server.call('{"command":"getHealth","params":7}'),
                         (health % (version, "true", 100, ',"watchedFolders":["C:\\\\Users"]')).encode())
        self.assertEqual(self.server.call('{"command":"stopRealtime"}'), b'{"success":true}')
        self.assertEqual(self.server.call('{"command":"getHealth"}'),
                         (health % (version, "false", 70, "")).encode())

        # The optimiser's real figures: two temporary files of 3 and 5 bytes.
        login = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        temp = os.path.join(self.server.root, "drive_c", "Users", login, "AppData", "Local", "Temp")
        os.makedirs(os.path.join(temp, "sub"))
        with open(os.path.join(temp, "a.tmp"), "wb") as f:
            f.write(b"abc")
        with open(os.path.join(temp, "sub", "b.tmp"), "wb") as f:
            f.write(b"12345")
        answer = self.server.call('{"command":"optimize"}').decode()
        self.assertRegex(answer, r'^\{"duration":\d+,"servicesOptimized":0,"spaceFreed":8,'
                                 r'"success":true,"tempFilesDeleted":2\}$')
        self.assertFalse(os.path.exists(os.path.join(temp, "a.tmp")))


class ScanTest(unittest.TestCase):
    """Scans through the pipe on the engine's real signature database."""

    def test_scan_health_and_update(self):
        server = Server()
        self.addCleanup(server.close)
        data = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "data"))
        eicar = os.path.join(data, "eicar.com")
        infected = (rb'^\{"duration":\d+,"filesScanned":1,"infected":true,"success":true,'
                    rb'"threatsFound":1,"virusName":"EICAR-Test-File"\}$')
        self.assertRegex(server.call(json.dumps({"command": "scan", "params": {"path": eicar}})), infected)
        self.assertEqual(server.call('{"command":"scan","params":{"path":"/nonexistent/halvo/x.exe"}}'),
                         b'{"duration":0,"filesScanned":1,"infected":false,"success":false,'
                         b'"threatsFound":0,"virusName":""}')

        # The short form sends a relative path as an absolute one.
        out = subprocess.run([HALVO, "call", "scan", "eicar.com"], cwd=data, env=server.env,
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 1, out.stderr)  # infected, as halvo scan says
        self.assertRegex(out.stdout.rstrip(b"\n"), infected)
        self.assertIn("Scanning file: " + eicar, server.log_lines())

        health = server.call('{"command":"getHealth"}').decode()
        self.assertRegex(health, r'^\{"dbVersion":"\d+\.\d+\.\d+","lastScan":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",'
                                 r'"realtimeActive":false,"score":70,"success":true,"threatsDetected":2\}$')
        self.assertNotIn("1970-01-01", health)
        self.assertEqual(server.call('{"command":"updateDatabase"}'), b'{"success":true}')

    def test_halvo_update_reloads_the_running_server(self):
        server = Server()
        self.addCleanup(server.close)
        sample = os.path.join(server.root, "sample.exe")
        with open(sample, "wb") as f:
            f.write(b"xx HALVO-UPDATE-CHECK xx")
        scan = json.dumps({"command": "scan", "params": {"path": sample}})
        self.assertIn(b'"infected":false', server.call(scan))

        source = os.path.join(server.root, "sigs.txt")
        with open(source, "w") as f:
            f.write("Trojan.UpdateCheck:" + b"HALVO-UPDATE-CHECK".hex() + "\n")
        built = server.run_cli("db", "build", source, "-o", "C:\\ProgramData\\Halvo\\Database\\virus.db",
                               "--version", "3.1.4")
        self.assertEqual(built.returncode, 0, built.stderr)
        updated = server.run_cli("update")
        self.assertEqual(updated.returncode, 0, updated.stderr)
        self.assertIn(b"updated: version 3.1.4 (reloaded the running service; version 0.0.1 before)", updated.stdout)
        self.assertIn(b'"virusName":"Trojan.UpdateCheck"', server.call(scan))

        # A damaged file is refused and the signatures in use stay.
        with open(os.path.join(server.root, "drive_c", "ProgramData", "Halvo", "Database", "virus.db"), "wb") as f:
            f.write(b"garbage")
        self.assertEqual(server.run_cli("update").returncode, 2)
        self.assertIn(b'"virusName":"Trojan.UpdateCheck"', server.call(scan))


class TransportTest(unittest.TestCase):
    """Message limits, odd messages, silent and foreign clients."""

    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.server.close()

    def sized(self, total):
        frame = '{"command":"getQuarantineList","pad":""}'
        return ('{"command":"getQuarantineList","pad":"' + "p" * (total - len(frame)) + '"}').encode()

    def test_message_limits_nul_and_empty(self):
        self.assertEqual(len(self.sized(4095)), 4095)
        self.assertEqual(self.server.call(self.sized(4095)), b'{"items":[],"success":true}')
        self.assertIsNone(self.server.call(self.sized(4096)))
        self.assertIsNone(self.server.call(self.sized(70000)))
        self.assertEqual(self.server.call(b'{"command":"getQuarantineList"}\0\xff\xfegarbage{{'),
                         b'{"items":[],"success":true}')
        self.assertEqual(self.server.call(b'{"command":"getQuarantine\0List"}'),
                         b'{"error":"[json.exception.parse_error.101] parse error at line 1, column 26: '
                         b'syntax error while parsing value - invalid string: missing closing quote; '
                         b'last read: \'\\"getQuarantine\'","success":false}')
        # Empty, and empty up to its first NUL.
        for empty in (b"", b"\0{\"command\":\"getHealth\"}"):
            self.assertEqual(self.server.call(empty),
                             b'{"error":"[json.exception.parse_error.101] parse error at line 1, column 1: '
                             b'attempting to parse an empty input; check that your input string or stream '
                             b'contains the expected JSON","success":false}')
        # Still serving after all of it.
        self.assertEqual(self.server.call('{"command":"getQuarantineList"}'), b'{"items":[],"success":true}')

    def test_socat_is_answered(self):
        out = subprocess.run(["socat", "-t", "5", "-", "UNIX-CONNECT:%s,type=5" % self.server.socket],
                             input=b'{"command":"restore"}', capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b'{"error":"Not implemented","success":false}')

    def test_silent_client_holds_up_no_other_and_is_dropped_in_time(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as silent:
            silent.connect(self.server.socket)
            start = time.monotonic()
            # Answered while the silent one still waits, unanswered.
            self.assertEqual(self.server.call('{"command":"getQuarantineList"}', timeout=30),
                             b'{"items":[],"success":true}')
            silent.setblocking(False)
            with self.assertRaises(BlockingIOError):
                silent.recv(100)
            silent.settimeout(15)
            self.assertEqual(silent.recv(100), b"")
            self.assertGreater(time.monotonic() - start, 2.0)

    def test_private_folder_keeps_other_users_out(self):
        self.assertEqual(os.stat(self.server.pipe_dir).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(self.server.socket).st_mode & 0o777, 0o600)

        def connect():
            try:
                exchange(self.server.socket, b'{"command":"getQuarantineList"}')
            except PermissionError:
                return 0
            return 13
        self.assertEqual(as_nobody(connect), 0)

    def test_other_user_reaching_the_socket_gets_no_answer(self):
        # Open the way, so that only the credential check stands in it.
        os.chmod(self.server.pipe_dir, 0o755)
        os.chmod(self.server.socket, 0o666)

        def ask():
            return 0 if exchange(self.server.socket, b'{"command":"getQuarantineList"}') is None else 13
        self.assertEqual(as_nobody(ask), 0)
        self.assertEqual(self.server.call('{"command":"getQuarantineList"}'), b'{"items":[],"success":true}')

    def test_fuzzed_messages_never_end_the_server(self):
        rng = random.Random(6)
        seeds = [b'{"command":"scan","params":{"path":"/nonexistent/x"}}', b'{"command":"getHealth"}',
                 b'{"command":"getQuarantineList","params":{"x":[1,2.5e300,null,true]}}', b'["\\u00e9"]']
        answered = 0
        for i in range(1500):
            kind = i % 3
            if kind == 0:
                data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 64)))
            else:
                data = bytearray(rng.choice(seeds))
                for _ in range(rng.randrange(1, 6)):
                    pos = rng.randrange(len(data) + 1)
                    op = rng.randrange(3)
                    if op == 0 and data:
                        data[min(pos, len(data) - 1)] = rng.randrange(256)
                    elif op == 1:
                        data[pos:pos] = bytes([rng.randrange(256)]) * rng.randrange(1, 4)
                    else:
                        del data[pos:pos + rng.randrange(1, 4)]
                data = bytes(data)
            if i % 97 == 0:
                data = data + b"x" * (4096 - len(data)) if len(data) < 4096 else data
            answer = self.server.call(data)
            if len(data) > 4095:
                self.assertIsNone(answer, data)
                continue
            self.assertIsNotNone(answer, data)
            parsed = json.loads(answer.decode("utf-8"))  # valid UTF-8 JSON, always
            self.assertIsInstance(parsed.get("success"), bool, answer)
            answered += 1
        self.assertGreater(answered, 1400)
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(self.server.call('{"command":"restore"}'), b'{"error":"Not implemented","success":false}')


class LoadTest(unittest.TestCase):
    """Many concurrent clients, thousands of requests, none lost or crossed."""

    def test_every_request_gets_its_own_answer(self):
        server = Server()
        self.addCleanup(server.close)
        requests = [b'{"command":"getQuarantineList"}', b'{"command":"quarantine"}', b'{"command":"x"}',
                    b'{"command":"getHealth"}', b'[]', b'{"command":"scan","params":{"path":7}}',
                    b'{"command":"scan","params":{"path":"/nonexistent/load"}}']
        # Unterminated strings: the error text quotes each one, so every
        # answer differs from every other.
        requests += [b'{"command":"' + b"a" * k for k in range(1, 120)]
        requests += [b'{"command":"getQuarantineList","pad":"' + b"z" * (k * 37) + b'"}' for k in range(100)]
        # Scans move the health record's last-scan time on: compare it masked.
        def masked(answer):
            if not isinstance(answer, bytes):
                return answer
            return re.sub(rb'"lastScan":"[^"]*"', b'"lastScan":"*"', answer)

        oracle = {r: masked(server.call(r)) for r in requests}
        self.assertGreaterEqual(len(set(oracle.values())), 119)
        self.assertTrue(all(a is not None for a in oracle.values()))
        time.sleep(0.2)  # the last client is disconnected by now
        fds_before = server.open_fds()

        threads, per_thread = 48, 100
        failures = []
        done = [0]
        lock = threading.Lock()

        def client(seed):
            rng = random.Random(seed)
            for _ in range(per_thread):
                request = rng.choice(requests)
                try:
                    answer = exchange(server.socket, request, timeout=60)
                except OSError as e:
                    answer = "error: %r" % e
                with lock:
                    if masked(answer) != oracle[request]:
                        failures.append((request, answer))
                    done[0] += 1

        workers = [threading.Thread(target=client, args=(n,)) for n in range(threads)]
        start = time.monotonic()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - start
        print("\n%d requests from %d clients in %.2f s (%.0f per second)"
              % (done[0], threads, elapsed, done[0] / elapsed), file=sys.stderr)
        self.assertEqual(failures[:5], [])
        self.assertEqual(done[0], threads * per_thread)
        self.assertIsNone(server.proc.poll())
        # Every connection is closed once the server has moved on.
        deadline = time.monotonic() + 5
        while server.open_fds() != fds_before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.open_fds(), fds_before)


class HostTest(unittest.TestCase):
    """`halvo serve` ends on a signal; `halvo call` speaks for the user."""

    def test_sigterm_ends_the_server_promptly_with_a_silent_client_connected(self):
        server = Server()
        self.addCleanup(server.close)
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as silent:
            silent.connect(server.socket)
            time.sleep(0.2)
            status, seconds = server.signal(signal.SIGTERM)
            self.assertEqual(status, 0)
            self.assertLess(seconds, 2.0)
            silent.settimeout(5)
            self.assertEqual(silent.recv(100), b"")
        lines = server.log_lines()
        self.assertIn("IPC server started", lines)
        self.assertIn(SHUTDOWN_LINE, lines)
        self.assertGreater(lines.index(SHUTDOWN_LINE), lines.index("IPC server started"))
        self.assertFalse(os.path.exists(server.socket))

    def test_sigint_with_realtime_protection(self):
        server = Server("--realtime")
        self.addCleanup(server.close)
        # The pipe answers from the engine's start on; protection starts
        # right after it.
        deadline = time.monotonic() + 10
        while b'"realtimeActive":true' not in server.call('{"command":"getHealth"}'):
            self.assertLess(time.monotonic(), deadline, "real-time protection does not start")
            time.sleep(0.02)
        status, seconds = server.signal(signal.SIGINT)
        # Stopping the monitor takes up to one of its 1 s waits.
        self.assertEqual((status, seconds < 3.0), (0, True))
        self.assertIn(SHUTDOWN_LINE, server.log_lines())

    def test_call_builds_requests_and_reports_failures(self):
        server = Server()
        self.addCleanup(server.close)
        cases = [
            (["call", "health"], 0, rb'^\{"dbVersion":"[^"]*","lastScan":"1970-01-01 00:00:00",'
                                    rb'"realtimeActive":false,"score":70,"success":true,"threatsDetected":0\}\n$'),
            (["call", "quarantine-list"], 0, rb'^\{"items":\[\],"success":true\}\n$'),
            (["call", "getQuarantineList"], 0, rb'^\{"items":\[\],"success":true\}\n$'),
            # An answer without success is an error (2), not a threat (1).
            (["call", "restore"], 2, rb'^\{"error":"Not implemented","success":false\}\n$'),
            (["call", '{"command":"nope"}'], 2, rb'^\{"error":"Unknown command","success":false\}\n$'),
            (["call", "start-realtime"], 0, rb'^\{"success":true\}\n$'),
            (["call", "stop-realtime", "--timeout", "30"], 0, rb'^\{"success":true\}\n$'),
        ]
        for args, status, pattern in cases:
            with self.subTest(args=args):
                out = server.run_cli(*args)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertRegex(out.stdout, pattern)

        for args, message in [(["call", "helth"], b"unknown command 'helth'"),
                              (["call", "scan"], b"call scan needs a PATH"),
                              (["call", '{"pad":"' + "x" * 4100 + '"}'], b"at most 4095"),
                              (["call", "scan", "a", "b"], b"call takes one JSON request")]:
            with self.subTest(args=args[:2]):
                out = server.run_cli(*args)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)

        server.signal(signal.SIGTERM)
        out = server.run_cli("call", "health")
        self.assertEqual(out.returncode, 2)
        self.assertIn(server.socket.encode(), out.stderr)
        self.assertIn(b"is `halvo serve` running", out.stderr)

    def test_a_second_server_waits_for_the_first(self):
        first = Server()
        self.addCleanup(first.close)
        env = dict(first.env)
        second = subprocess.Popen([HALVO, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Its stderr, read as it comes: the first is ended only once the
        # second has said that it waits (a slow start, under a sanitizer on
        # a busy machine, would otherwise find the name free).
        said = []
        reader = threading.Thread(target=lambda: said.extend(iter(lambda: second.stderr.read1(4096), b"")))
        reader.start()
        try:
            deadline = time.monotonic() + 30
            while b"another server holds the pipe" not in b"".join(said) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(first.socket))
            self.assertEqual(first.call('{"command":"restore"}'), b'{"error":"Not implemented","success":false}')
            first.signal(signal.SIGTERM)
            # The second takes the name over within its one-second retry.
            deadline = time.monotonic() + 5
            answer = None
            while answer is None and time.monotonic() < deadline:
                try:
                    answer = first.call('{"command":"restore"}')
                except OSError:
                    time.sleep(0.05)
            self.assertEqual(answer, b'{"error":"Not implemented","success":false}')
        finally:
            second.send_signal(signal.SIGTERM)
            second.wait(10)
            reader.join(10)
            second.stderr.close()
        self.assertIn(b"another server holds the pipe", b"".join(said))

    def test_serve_that_cannot_take_the_pipe_exits_2_with_the_reason(self):
        root = tempfile.mkdtemp(prefix="halvo-ipc-")
        self.addCleanup(shutil.rmtree, root, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
        env["HALVO_ROOT"] = root
        open_dir = os.path.join(root, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o1777)  # as /tmp
        file_dir = os.path.join(root, "taken")
        os.mkdir(file_dir, 0o700)
        with open(os.path.join(file_dir, "HalvoEngine"), "w") as f:
            f.write("keep me")
        cases = [
            (os.path.join(root, "p" * 120), b"the socket path is too long"),
            (file_dir, b"something that is not a socket has the socket's name"),
            (open_dir, b"is not private"),
        ]
        for pipe_dir, reason in cases:
            with self.subTest(pipe_dir=pipe_dir[-20:]):
                proc = subprocess.run([HALVO, "serve"], env=dict(env, HALVO_PIPE_DIR=pipe_dir),
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(reason, proc.stderr)
                self.assertNotIn(b"serving", proc.stderr)
        self.assertEqual(os.stat(open_dir).st_mode & 0o7777, 0o1777)
        self.assertEqual(os.listdir(open_dir), [])
        with open(os.path.join(file_dir, "HalvoEngine")) as f:
            self.assertEqual(f.read(), "keep me")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to listen as another user")
    def test_call_refuses_a_server_of_another_user_and_times_out_on_a_full_backlog(self):
        root = tempfile.mkdtemp(prefix="halvo-ipc-")
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
        env["HALVO_ROOT"] = root
        pipe_dir = os.path.join(root, "pipe")
        os.mkdir(pipe_dir, 0o700)
        os.chown(pipe_dir, NOBODY, NOBODY)
        path = os.path.join(pipe_dir, "HalvoEngine")
        # An impostor of another user, with a backlog of one, that never accepts.
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setresgid(NOBODY, NOBODY, NOBODY)
                os.setresuid(NOBODY, NOBODY, NOBODY)
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                listener.bind(path)
                listener.listen(0)
                os.write(ready_w, b"r")
                time.sleep(60)
            finally:
                os._exit(0)
        self.addCleanup(lambda: (os.kill(pid, signal.SIGKILL), os.waitpid(pid, 0)))
        os.close(ready_w)
        self.assertEqual(os.read(ready_r, 1), b"r")
        os.close(ready_r)
        out = subprocess.run([HALVO, "call", "health", "--timeout", "2"], env=env, capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn(b"runs as another user, neither this one nor root", out.stderr)
        # Fill the backlog; the next connection waits for the time-out only.
        held = []
        self.addCleanup(lambda: [h.close() for h in held])
        for _ in range(8):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.setblocking(False)
            try:
                s.connect(path)
            except BlockingIOError:
                s.close()
                break
            held.append(s)
        start = time.monotonic()
        out = subprocess.run([HALVO, "call", "health", "--timeout", "2"], env=env, capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn(b"took no connection within 2 seconds", out.stderr)
        self.assertLess(time.monotonic() - start, 15)


def main():
    global HALVO
    parser = argparse.ArgumentParser()
    parser.add_argument("--halvo", required=True)
    args, rest = parser.parse_known_args()
    HALVO = os.path.abspath(args.halvo)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
