#!/usr/bin/env python3
"""Drives `halvo serve --stream` with clients of the scanning daemon protocol
that are not Halvo's code: Debian's clamdscan and python3-pyclamd, the npm
packages clamscan and clamdjs (installed by stream_clients/setup.sh), and
plain sockets for load. Where Debian's clamd is installed, the same clients
are run against it, with the same signatures, and must reach the same
verdicts.

Usage: stream_client_test.py --halvo PATH --eicar FILE --signatures FILE
       [--node-modules DIR] [unittest arguments, e.g. a class name]
A client that is not installed is skipped with the reason; nothing is faked.
"""

import argparse
import grp
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HALVO = None
NOBODY = 65534
EICAR_FILE = None
SIGNATURES = None
NODE_MODULES = None
NODE_SKIP = None
CLIENTS_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stream_clients", "clients.js")
CLAMD = shutil.which("clamd") or ("/usr/sbin/clamd" if os.path.exists("/usr/sbin/clamd") else None)
CLAMDSCAN = shutil.which("clamdscan")

try:
    import pyclamd
except ImportError:
    # Debian's package, for an interpreter that is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import pyclamd
    except ImportError:
        pyclamd = None


def eicar():
    with open(EICAR_FILE, "rb") as f:
        return f.read()


def chunk(data):
    return struct.pack(">I", len(data)) + data


def instream(data, piece=65536):
    return b"zINSTREAM\0" + b"".join(chunk(data[i:i + piece]) for i in range(0, len(data), piece)) + chunk(b"")


def ask(path_or_port, data, timeout=20.0):
    """Sends `data` and reads until the server closes the connection."""
    if isinstance(path_or_port, int):
        s = socket.create_connection(("127.0.0.1", path_or_port), timeout=timeout)
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(path_or_port)
    with s:
        s.sendall(data)
        out = b""
        while True:
            got = s.recv(65536)
            if not got:
                return out
            out += got


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_socket(path, proc, what, port=None):
    """Until the local socket at `path` and, if given, the TCP `port` both
    take a connection: the server may listen on one before the other."""
    deadline = time.monotonic() + 30
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
            if port is not None:
                with socket.create_connection(("127.0.0.1", port), timeout=5):
                    pass
            return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError(what + " ended: " + proc.stderr.read().decode(errors="replace"))
            if time.monotonic() > deadline:
                raise RuntimeError(what + " does not listen on " + path + ("" if port is None else " and port %d" % port))
            time.sleep(0.05)


class Halvo:
    """One `halvo serve` on its own machine root with a local and a TCP socket."""

    def __init__(self, *args):
        self.root = tempfile.mkdtemp(prefix="halvo-stream-")
        os.chmod(self.root, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
        self.env.update(HALVO_ROOT=self.root, TZ="UTC")
        if "ASAN_OPTIONS" in self.env:
            # AddressSanitizer holds freed memory back to catch its reuse,
            # which the load test would count as growth.
            self.env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        self.socket = os.path.join(self.root, "scan.sock")
        self.log_path = os.path.join(self.root, "drive_c", "ProgramData", "Halvo", "Logs", "halvo.log")
        self.port = free_port()
        self.proc = subprocess.Popen(
            [HALVO, "serve", "--stream", "unix:" + self.socket, "--stream", "tcp:127.0.0.1:%d" % self.port, *args],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_socket(self.socket, self.proc, "halvo serve", self.port)

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


class ReferenceDaemon:
    """Debian's clamd on its own sockets, with Halvo's signatures."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halvo-reference-")
        os.chmod(self.root, 0o755)
        db = os.path.join(self.root, "db")
        os.mkdir(db)
        with open(SIGNATURES, encoding="utf-8") as f, open(os.path.join(db, "halvo.ndb"), "w") as out:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    name, pattern = line.split(":", 1)
                    out.write("%s:0:*:%s\n" % (name, pattern))
        self.port = free_port()
        self.socket = os.path.join(self.root, "clamd.sock")
        conf = os.path.join(self.root, "clamd.conf")
        with open(conf, "w") as f:
            f.write("LocalSocket %s\nTCPSocket %d\nTCPAddr 127.0.0.1\nDatabaseDirectory %s\n"
                    "Foreground yes\nLogFile %s/clamd.log\n" % (self.socket, self.port, db, self.root))
        self.proc = subprocess.Popen([CLAMD, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_socket(self.socket, self.proc, "clamd", self.port)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


def make_files(root):
    """An EICAR file, a clean file, and a folder holding one of each."""
    files = os.path.join(root, "files")
    os.makedirs(os.path.join(files, "folder", "deeper"))
    paths = {"eicar": os.path.join(files, "eicar.com"), "clean": os.path.join(files, "clean.txt"),
             "folder": os.path.join(files, "folder")}
    for path, data in ((paths["eicar"], eicar()), (paths["clean"], b"nothing to see here\n" * 100),
                       (os.path.join(files, "folder", "deeper", "upload.bin"), eicar()),
                       (os.path.join(files, "folder", "readme.txt"), b"clean\n")):
        with open(path, "wb") as f:
            f.write(data)
    os.chmod(root, 0o755)
    return paths


def verdicts(socket_path, port, files):
    """What each installed client concludes about each file, by client."""
    found = {}
    if pyclamd is not None:
        local = pyclamd.ClamdUnixSocket(socket_path)
        network = pyclamd.ClamdNetworkSocket("127.0.0.1", port)
        found["pyclamd"] = {
            "ping": local.ping() and network.ping(),
            "eicar": local.scan_file(files["eicar"]) is not None,
            "clean": local.scan_file(files["clean"]) is not None,
            "folder": sorted(os.path.basename(p) for p in (local.contscan_file(files["folder"]) or {})),
            "multiscan": sorted(os.path.basename(p) for p in (local.multiscan_file(files["folder"]) or {})),
            "stream": network.scan_stream(eicar()) is not None,
            "cleanStream": network.scan_stream(b"clean bytes") is not None,
        }
    if CLAMDSCAN is not None:
        conf = os.path.join(os.path.dirname(files["folder"]), "clamdscan.conf")
        with open(conf, "w") as f:
            f.write("LocalSocket %s\n" % socket_path)
        for mode in ("--stream", "--fdpass"):
            out = subprocess.run([CLAMDSCAN, "-c", conf, "--no-summary", mode, files["eicar"], files["clean"],
                                  files["folder"]], capture_output=True, text=True, timeout=60)
            lines = {}
            for line in out.stdout.splitlines():
                path, _, verdict = line.rpartition(": ")
                lines[os.path.relpath(path, os.path.dirname(files["folder"]))] = verdict.endswith("FOUND")
            found["clamdscan" + mode] = {"exit": out.returncode, "files": lines}
    if NODE_MODULES is not None:
        out = subprocess.run(["node", CLIENTS_JS, NODE_MODULES, socket_path, "127.0.0.1", str(port),
                              files["eicar"], files["clean"], files["folder"]],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        found.update(json.loads(out.stdout))
    return found


EXPECTED = {
    "pyclamd": {"ping": True, "eicar": True, "clean": False, "folder": ["upload.bin"],
                "multiscan": ["upload.bin"], "stream": True, "cleanStream": False},
    "clamdscan--stream": {"exit": 1, "files": {"eicar.com": True, "clean.txt": False,
                                               "folder/deeper/upload.bin": True}},
    "clamdscan--fdpass": {"exit": 1, "files": {"eicar.com": True, "clean.txt": False,
                                               "folder/deeper/upload.bin": True}},
    "clamscan": {"ping": True, "eicar": True, "clean": False, "folder": True, "folderBad": ["upload.bin"],
                 "stream": True, "cleanStream": False},
    "clamdjs": {"ping": True, "eicar": True, "clean": False, "stream": True, "folder": True},
}


class ClientsTest(unittest.TestCase):
    """Each real client scans EICAR, a clean file and a folder through Halvo's
    sockets and reaches the verdicts it reaches with the reference daemon."""

    @classmethod
    def setUpClass(cls):
        cls.server = Halvo()
        cls.files = make_files(cls.server.root)
        cls.found = verdicts(cls.server.socket, cls.server.port, cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def check(self, client, reason):
        if client not in self.found:
            self.skipTest(reason)
        self.assertEqual(self.found[client], EXPECTED[client])

    def test_pyclamd(self):
        self.check("pyclamd", "python3-pyclamd is not installed")

    def test_clamdscan_stream(self):
        self.check("clamdscan--stream", "clamdscan is not installed")

    def test_clamdscan_fdpass(self):
        self.check("clamdscan--fdpass", "clamdscan is not installed")

    def test_npm_clamscan(self):
        self.check("clamscan", NODE_SKIP or "the npm clients are not installed")

    def test_npm_clamdjs(self):
        self.check("clamdjs", NODE_SKIP or "the npm clients are not installed")

    def test_the_reference_daemon_reaches_the_same_verdicts(self):
        if CLAMD is None:
            self.skipTest("Debian's clamd is not installed")
        reference = ReferenceDaemon()
        try:
            theirs = verdicts(reference.socket, reference.port, self.files)
        finally:
            reference.close()
        self.assertEqual(theirs, self.found)


class ProtocolTest(unittest.TestCase):
    """Answers that clients parse, byte for byte, on both sockets."""

    @classmethod
    def setUpClass(cls):
        cls.server = Halvo("--stream-max-size", "1048576")
        cls.files = make_files(cls.server.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_answers(self):
        s = self.server
        cases = [
            (b"zPING\0", b"PONG\0"),
            (b"PING", b"PONG\n"),
            (b"nSCAN " + self.files["clean"].encode() + b"\n", self.files["clean"].encode() + b": OK\n"),
            (b"zSCAN " + self.files["eicar"].encode() + b"\0",
             self.files["eicar"].encode() + b": EICAR-Test-File FOUND\0"),
            (b"zSCAN /no/such/file\0", b"/no/such/file: No such file or directory ERROR\0"),
            (b"zSCAN relative/path\0", b"relative/path: a full path is required ERROR\0"),
            (instream(eicar()), b"stream: EICAR-Test-File FOUND\0"),
            (instream(b""), b"stream: OK\0"),
            (b"zBOGUS\0", b"UNKNOWN COMMAND\0"),
        ]
        for where in (s.socket, s.port):
            for request, answer in cases:
                with self.subTest(where=where, request=request[:30]):
                    self.assertEqual(ask(where, request), answer)
        version = ask(s.socket, b"nVERSION\n")
        self.assertRegex(version, rb"^Halvo [0-9.]+/0\.0\.1\n$")

    def test_an_oversized_stream_is_refused_unscanned(self):
        # The whole stream is sent; the refusal comes once its length is known.
        answer = ask(self.server.port, instream(eicar() + b"x" * (1 << 20)))
        self.assertEqual(answer, b"INSTREAM size limit exceeded. ERROR\0")
        self.assertEqual(ask(self.server.port, instream(b"y" * (1 << 20))), b"stream: OK\0")

    def test_streamed_bytes_never_reach_the_disk(self):
        # A marker sent only as stream bytes must appear in no file written
        # meanwhile under the machine root or the temporary folder (a file
        # created there changes its folder's time, so older folders are
        # passed over).
        marker = b"halvo-stream-marker-%d" % os.getpid()
        start = time.time() - 1
        self.assertEqual(ask(self.server.socket, instream(marker * 1000)), b"stream: OK\0")
        for top in (self.server.root, tempfile.gettempdir()):
            for folder, subfolders, names in os.walk(top):
                subfolders[:] = [d for d in subfolders if os.lstat(os.path.join(folder, d)).st_mtime >= start]
                for name in names:
                    path = os.path.join(folder, name)
                    try:
                        st = os.lstat(path)
                        if not os.path.isfile(path) or os.path.islink(path) or st.st_mtime < start:
                            continue
                        with open(path, "rb") as f:
                            self.assertNotIn(marker, f.read(64 << 20), path)
                    except OSError:
                        continue


class LoadTest(unittest.TestCase):
    """64 clients at once, 200 streams each: every answer right, and the
    server's descriptors and memory where they were."""

    def test_64_clients_200_streams_each(self):
        server = Halvo()
        try:
            bad = instream(eicar() + os.urandom(2000))
            good = instream(os.urandom(4000))

            def run(count, failures):
                for i in range(count):
                    infected = i % 5 == 0
                    try:
                        answer = ask(server.socket if i % 2 else server.port, bad if infected else good)
                    except OSError as e:
                        answer = repr(e).encode()
                    expected = b"stream: EICAR-Test-File FOUND\0" if infected else b"stream: OK\0"
                    if answer != expected:
                        failures.append(answer)

            def wave(clients, count):
                failures = []
                threads = [threading.Thread(target=run, args=(count, failures)) for _ in range(clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                return failures

            self.assertEqual(wave(64, 20), [])  # warm up: the pool, the allocator's arenas
            time.sleep(0.5)
            fds, rss = server.fds(), server.rss_kib()
            self.assertEqual(wave(64, 200), [])
            time.sleep(0.5)
            self.assertEqual(server.fds(), fds)
            self.assertLess(server.rss_kib() - rss, 16 * 1024, "resident memory grew by more than 16 MiB")
        finally:
            server.close()

    def test_silent_and_half_open_clients_delay_no_one(self):
        server = Halvo("--stream-workers", "2")
        held = []
        try:
            for i in range(40):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(server.socket)
                if i % 2:
                    s.sendall(b"zINSTREAM\0" + struct.pack(">I", 1000) + b"half")  # then nothing
                held.append(s)
            start = time.monotonic()
            for _ in range(20):
                self.assertEqual(ask(server.port, instream(b"clean")), b"stream: OK\0")
            self.assertLess(time.monotonic() - start, 5.0, "a silent client held up the others")
        finally:
            for s in held:
                s.close()
            server.close()


class ServiceTest(unittest.TestCase):
    """Signals, SHUTDOWN, and addresses that cannot be served."""

    def test_sighup_reloads_and_reopens_the_log(self):
        server = Halvo()
        try:
            os.rename(server.log_path, server.log_path + ".1")
            server.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 60
            while not (os.path.exists(server.log_path) and "Virus database updated successfully" in server.log()):
                self.assertLess(time.monotonic(), deadline, "no reload after SIGHUP")
                time.sleep(0.05)
            self.assertIn("Log file reopened", server.log())
            self.assertIsNone(server.proc.poll())
            self.assertEqual(ask(server.socket, b"zPING\0"), b"PONG\0")
            self.assertEqual(ask(server.socket, b"zRELOAD\0"), b"RELOADING\0")
        finally:
            server.close()

    def test_shutdown_command_and_sigterm_end_it_cleanly(self):
        for how in ("SHUTDOWN", "SIGTERM"):
            with self.subTest(how=how):
                server = Halvo("--json")
                try:
                    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    held.connect(server.socket)  # a silent client must not hold up the stop
                    if how == "SHUTDOWN":
                        ask(server.port, b"zSHUTDOWN\0")
                    else:
                        server.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(server.proc.wait(60), 0)
                    doc = json.loads(server.proc.stdout.read())
                    self.assertEqual(doc["signal"], how)
                    self.assertEqual(len(doc["stream"]), 2)
                    self.assertFalse(os.path.exists(server.socket))
                    held.close()
                finally:
                    server.close()

    def test_bad_addresses_end_it_with_a_reason(self):
        root = tempfile.mkdtemp(prefix="halvo-stream-bad-")
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
            env["HALVO_ROOT"] = root
            taken = os.path.join(root, "file")
            open(taken, "w").close()
            cases = [
                (["--stream", "udp:1"], "an address is unix:PATH or tcp:HOST:PORT"),
                (["--stream", "unix:" + taken], "something that is not a socket has that name"),
                (["--stream", "unix:" + os.path.join(root, "s"), "--stream-group", "no-such-group-x"],
                 "no group named no-such-group-x"),
                (["--stream", "unix:" + os.path.join(root, "s"), "--stream-mode", "999"], "not an octal mode"),
            ]
            for args, reason in cases:
                with self.subTest(args=args):
                    out = subprocess.run([HALVO, "serve", *args], env=env, capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual(out.returncode, 2, out.stderr)
                    self.assertIn(reason, out.stderr)
            self.assertTrue(os.path.isfile(taken))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_a_non_loopback_address_is_served_with_a_warning(self):
        server = Halvo("--stream", "tcp:0.0.0.0:0")
        try:
            lines = []
            while not any("anyone who can reach it can scan" in line for line in lines):
                line = server.proc.stderr.readline().decode(errors="replace")
                self.assertTrue(line, "no warning: " + "".join(lines))
                lines.append(line)
            self.assertFalse(any("127.0.0.1:%d" % server.port in line and "warning" in line for line in lines))
        finally:
            server.close()

    def test_a_user_of_the_sockets_group_can_scan_and_another_cannot_connect(self):
        try:
            gid = grp.getgrnam("users").gr_gid
        except KeyError:
            self.skipTest("no group named users")
        if os.geteuid() != 0:
            self.skipTest("needs root to run clients as another user")
        server = Halvo("--stream-group", "users", "--stream-mode", "0660")
        # Read as root, before the fork: the test file may lie in a folder
        # the other user cannot enter (a clone below a private folder).
        payload = instream(eicar())
        try:
            def client(groups):
                pid = os.fork()
                if pid == 0:
                    code = 10
                    try:
                        os.setgroups(groups)
                        os.setresgid(NOBODY, NOBODY, NOBODY)
                        os.setresuid(NOBODY, NOBODY, NOBODY)
                        code = 0 if ask(server.socket, payload) == b"stream: EICAR-Test-File FOUND\0" else 1
                    except PermissionError:
                        code = 13
                    except BaseException:  # noqa: B902 - the child must always _exit
                        code = 20
                    finally:
                        os._exit(code)
                _, status = os.waitpid(pid, 0)
                return os.waitstatus_to_exitcode(status)

            self.assertEqual(client([gid]), 0, "a member of the socket's group")
            self.assertEqual(client([]), 13, "another user must be refused the connection")
        finally:
            server.close()

    def test_settings_come_from_config_json(self):
        root = tempfile.mkdtemp(prefix="halvo-stream-config-")
        try:
            os.chmod(root, 0o755)
            config = os.path.join(root, "drive_c", "ProgramData", "Halvo", "config.json")
            os.makedirs(os.path.dirname(config))
            sock = os.path.join(root, "from-config.sock")
            with open(config, "w") as f:
                json.dump({"stream": {"listen": ["unix:" + sock], "socketMode": "0640", "maxStreamSize": 10}}, f)
            env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
            env["HALVO_ROOT"] = root
            proc = subprocess.Popen([HALVO, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                wait_for_socket(sock, proc, "halvo serve")
                self.assertEqual(os.stat(sock).st_mode & 0o777, 0o640)
                self.assertEqual(ask(sock, instream(b"x" * 11)), b"INSTREAM size limit exceeded. ERROR\0")
            finally:
                proc.terminate()
                proc.wait(20)
                proc.stderr.close()
            with open(config, "w") as f:
                json.dump({"stream": {"listen": "unix:/x"}}, f)
            out = subprocess.run([HALVO, "serve"], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 2)
            self.assertIn('"listen" must be a list', out.stderr)
        finally:
            shutil.rmtree(root, ignore_errors=True)


def main():
    global HALVO, EICAR_FILE, SIGNATURES, NODE_MODULES, NODE_SKIP
    parser = argparse.ArgumentParser()
    parser.add_argument("--halvo", required=True)
    parser.add_argument("--eicar", required=True)
    parser.add_argument("--signatures", required=True)
    parser.add_argument("--node-modules")
    args, rest = parser.parse_known_args()
    HALVO = os.path.abspath(args.halvo)
    EICAR_FILE = args.eicar
    SIGNATURES = args.signatures
    if args.node_modules:
        modules = os.path.join(os.path.abspath(args.node_modules), "node_modules")
        reason = os.path.join(args.node_modules, "skip-reason")
        if os.path.isdir(os.path.join(modules, "clamscan")) and shutil.which("node"):
            NODE_MODULES = modules
        elif os.path.exists(reason):
            with open(reason) as f:
                NODE_SKIP = f.read().strip()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
