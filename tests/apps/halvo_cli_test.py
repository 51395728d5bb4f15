#!/usr/bin/env python3
"""The `halvo` command as its users meet it: exit statuses, the text and JSON
output, --quiet, several paths, error messages, the progress line (absent
when stderr is no terminal, drawn on a pseudo-terminal), system scans and an
own signature database.

Usage: halvo_cli_test.py --halvo PATH --eicar PATH --man PATH [unittest arguments]
Each test gets its own machine root.
"""

import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import stat
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HALVO = None
EICAR = None
MAN_PAGE = None
NOBODY = 65534
THREAT = "EICAR-Test-File (severity 2)"

# The members every JSON document has, and those of each command.
COMMON_KEYS = {"command", "errors", "exitCode"}
SCAN_KEYS = COMMON_KEYS | {"filesScanned", "threatsFound", "duration", "threats", "skipped", "partial",
                           "maxFileSize", "passedOverByType", "includePassedOver"}
DOCUMENTED_KEYS = {
    "scan": SCAN_KEYS,
    "quick": SCAN_KEYS | {"systemDrive"},
    "full": SCAN_KEYS | {"systemDrive"},
    "health": COMMON_KEYS | {"server", "score", "realtimeActive", "dbVersion", "lastScan",
                             "threatsDetected", "quarantinedItems", "warnings", "watchedFolders"},
    "update": COMMON_KEYS | {"updated", "dbVersion", "dbVersionBefore", "action", "fetched"},
    "db build": COMMON_KEYS | {"output", "signatures", "version", "matcherCache"},
    "db info": COMMON_KEYS | {"file", "version", "signatures", "announced", "duplicatesDropped"},
    "db list": COMMON_KEYS | {"file", "version", "signatures"},
    "db test": COMMON_KEYS | {"files"},
    "db hash": COMMON_KEYS | {"lines"},
    "db keygen": COMMON_KEYS | {"keyId", "publicKey", "privateKeyFile", "publicKeyFile"},
    "db sign": COMMON_KEYS | {"signature", "keyId"},
    "db publish": COMMON_KEYS | {"folder", "sequence", "files", "signature", "keyId"},
    "call": COMMON_KEYS | {"request", "answer"},
    "serve": COMMON_KEYS | {"pipe", "socket", "realtime", "watch", "block", "stream", "signal"},
    "quarantine list": COMMON_KEYS | {"items"},
    "quarantine restore": COMMON_KEYS | {"id", "path"},
    "quarantine delete": COMMON_KEYS | {"id"},
}
ITEM_KEYS = {"id", "originalPath", "nativePath", "threatName", "quarantineTime", "size", "sha256", "mode",
             "attributes"}


def eicar_bytes():
    with open(EICAR, "rb") as f:
        return f.read()


class Machine:
    """A temporary machine root and a folder of files to scan."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halvo-cli-")
        os.chmod(self.root, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
        self.env["HALVO_ROOT"] = self.root

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def drive_c(self, *parts):
        return self.path("drive_c", *parts)

    def write(self, path, content=b"clean content\n"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run(self, *args, user=None, timeout=120):
        extra = {}
        if user is not None:
            extra = dict(user=user, group=user, extra_groups=[])
        out = subprocess.run([HALVO, *args], env=self.env, capture_output=True, timeout=timeout, **extra)
        out.stdout = out.stdout.decode("utf-8", "replace")
        out.stderr = out.stderr.decode("utf-8", "replace")
        return out

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class HostTestCase(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.addCleanup(self.m.close)
        # A system folder, so that system scans and real-time protection have
        # something of a Windows system to act on.
        os.makedirs(self.m.drive_c("Users"))
        self.files = self.m.path("files")
        self.clean = self.m.write(self.m.path("files", "clean", "a.exe"))
        self.m.write(self.m.path("files", "clean", "b.txt"))
        self.infected = self.m.write(self.m.path("files", "infected", "sub", "eicar.com"), eicar_bytes())
        self.m.write(self.m.path("files", "infected", "ok.dll"))
        self.missing = self.m.path("files", "missing.exe")

    def json_of(self, out, command):
        doc = json.loads(out.stdout)
        self.assertEqual(set(doc), DOCUMENTED_KEYS[command], out.stdout)
        self.assertEqual(doc["command"], command)
        self.assertEqual(doc["exitCode"], out.returncode)
        return doc


class ExitStatusTest(HostTestCase):
    def test_statuses(self):
        clean_dir = os.path.dirname(self.clean)
        infected_dir = self.m.path("files", "infected")
        cases = [
            (["scan", clean_dir], 0),
            (["scan", self.clean], 0),
            (["scan", self.infected], 1),
            (["scan", infected_dir], 1),
            (["scan", self.missing], 2),
            (["scan", clean_dir, self.missing], 2),
            # A threat found outweighs a path that failed.
            (["scan", self.missing, infected_dir], 1),
            (["scan"], 2),
            (["scan", "--no-such-option", clean_dir], 2),
            ([], 2),
            (["--help"], 0),
            (["scan", "--help"], 0),
            (["--version"], 0),
            (["quick"], 0),
            (["health"], 0),
            (["db", "info", self.clean], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                out = self.m.run(*args)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)

    def test_usage_errors_go_to_stderr(self):
        out = self.m.run("scan")
        self.assertEqual(out.stdout, "")
        self.assertIn("PATH is required", out.stderr)


class OutputTest(HostTestCase):
    def test_several_paths_list_each_threat_and_sum_the_counts(self):
        second = self.m.write(self.m.path("files", "second.com"), b"xx" + eicar_bytes())
        out = self.m.run("scan", self.m.path("files", "clean"), self.m.path("files", "infected"), second)
        self.assertEqual(out.returncode, 1, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[:2], [self.infected + ": " + THREAT, second + ": " + THREAT])
        # Native folders: every regular file, b.txt included.
        self.assertEqual(lines[2], "Files scanned: 5")
        self.assertEqual(lines[3], "Threats found: 2")
        self.assertRegex(lines[4], r"^Time: \d+\.\d{3} s$")
        self.assertEqual(len(lines), 5)

    def test_paths_of_the_emulated_machine(self):
        self.m.write(self.m.drive_c("Users", "Public", "Downloads", "tool.exe"), eicar_bytes())
        out = self.m.run("scan", "C:\\Users\\Public")
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("C:\\Users\\Public\\Downloads\\tool.exe: " + THREAT + "\n", out.stdout)

    def test_relative_paths_are_shown_as_given(self):
        out = subprocess.run([HALVO, "scan", os.path.join("infected", "sub")], cwd=self.files,
                             env=self.m.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertTrue(out.stdout.startswith(os.path.join("infected", "sub", "eicar.com") + ": " + THREAT))

    def test_control_characters_in_names_are_not_printed(self):
        folder = self.m.path("files", "odd")
        self.m.write(os.path.join(folder, "new\nline\x1b[2J.com"), eicar_bytes())
        out = self.m.run("scan", folder)
        self.assertEqual(out.returncode, 1)
        self.assertIn(os.path.join(folder, "new?line?[2J.com") + ": " + THREAT, out.stdout)
        self.assertNotIn("\x1b", out.stdout)
        doc = json.loads(self.m.run("scan", "--json", folder).stdout)
        self.assertEqual(doc["threats"][0]["path"], os.path.join(folder, "new\nline\x1b[2J.com"))

    def test_an_empty_file_is_skipped_not_failed(self):
        empty = self.m.write(self.m.path("files", "empty.exe"), b"")
        out = self.m.run("scan", empty)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(empty + ": empty file, nothing to scan", out.stderr)
        self.assertIn("Files scanned: 0\n", out.stdout)

    def test_help_of_every_command(self):
        for args in (["scan"], ["quick"], ["full"], ["health"], ["serve"], ["call"], ["update"],
                     ["db"], ["db", "build"], ["db", "info"], ["db", "list"]):
            with self.subTest(args=args):
                out = self.m.run(*args, "--help")
                self.assertEqual(out.returncode, 0)
                self.assertIn("Usage:", out.stdout)
                if args != ["db"]:
                    self.assertIn("--json", out.stdout)
        top = self.m.run("--help").stdout
        for word in ("scan", "quick", "full", "health", "serve", "call", "db", "update", "HALVO_ROOT",
                     "Exit status"):
            self.assertIn(word, top)


class ErrorMessageTest(HostTestCase):
    def assert_error(self, args, path, reason, user=None):
        out = self.m.run(*args, user=user)
        self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
        self.assertIn("halvo: %s: %s" % (path, reason), out.stderr)

    def test_each_failure_names_the_path_and_the_reason(self):
        garbage = self.m.write(self.m.path("files", "garbage.db"), b"not a database" * 10)
        source = self.m.write(self.m.path("files", "bad.txt"), b"Good:414243\nBad:41G2\n")
        cases = [
            (["scan", self.missing], self.missing, "No such file or directory"),
            (["scan", "/dev/null"], "/dev/null", "not a regular file or a folder"),
            (["scan", "\\\\server\\share\\x.exe"], "\\\\server\\share\\x.exe", "not a path on this machine"),
            (["scan", "C:relative.exe"], "C:relative.exe", "not a path on this machine"),
            (["db", "info", garbage], garbage, "cannot be deciphered"),
            (["db", "list", self.missing], self.missing, "cannot be opened (No such file or directory)"),
            (["db", "build", source, "-o", self.m.path("files", "out.db")], source, "line 2"),
        ]
        for args, path, reason in cases:
            with self.subTest(args=args):
                self.assert_error(args, path, reason)
        self.assertFalse(os.path.exists(self.m.path("files", "out.db")))

    def test_a_log_that_is_not_a_regular_file_stops_the_engine_with_the_reason(self):
        log = self.m.drive_c("ProgramData", "Halvo", "Logs", "halvo.log")
        target = self.m.write(self.m.drive_c("Windows", "system.ini"), b"[boot]\n")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        os.symlink(target, log)
        out = self.m.run("scan", self.clean, timeout=30)
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn("its log %s is not a regular file" % log, out.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"[boot]\n")
        os.remove(log)
        os.mkfifo(log)
        out = self.m.run("health", timeout=30)  # never waits for a reader
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn("is not a regular file", out.stderr)

    def test_each_failed_path_is_reported_and_the_others_scanned(self):
        other = self.m.path("files", "also-missing")
        out = self.m.run("scan", self.missing, os.path.dirname(self.clean), other)
        self.assertEqual(out.returncode, 2)
        self.assertIn("halvo: %s: No such file or directory\n" % self.missing, out.stderr)
        self.assertIn("halvo: %s: No such file or directory\n" % other, out.stderr)
        self.assertIn("Files scanned: 2\n", out.stdout)  # a.exe and b.txt of a native folder
        self.assertIn("Errors: 2\n", out.stdout)

    def test_refused_access(self):
        locked = self.m.write(self.m.path("locked.exe"), eicar_bytes())
        closed = self.m.path("closed")
        os.makedirs(closed)
        self.m.write(os.path.join(closed, "x.exe"))
        # The engine starts (its files are the user's); only these two are
        # refused to it.
        user = skip_unless_nobody_can_run(self, self.m)
        os.chmod(locked, 0)
        os.chmod(closed, 0o300)  # may be entered, not listed
        self.addCleanup(os.chmod, closed, 0o700)
        self.assert_error(["scan", locked], locked, "cannot be read: Permission denied", user)
        self.assert_error(["scan", closed], closed, "the folder cannot be listed: Permission denied", user)


class JsonTest(HostTestCase):
    def test_scan_document(self):
        out = self.m.run("scan", "--json", self.m.path("files", "clean"), self.m.path("files", "infected"),
                         self.missing)
        self.assertEqual(out.returncode, 1)
        doc = self.json_of(out, "scan")
        self.assertEqual(doc["threats"], [{"path": self.infected, "virusName": "EICAR-Test-File", "severity": 2}])
        self.assertEqual(doc["errors"], [{"path": self.missing, "reason": "No such file or directory"}])
        self.assertEqual((doc["filesScanned"], doc["threatsFound"]), (4, 1))  # native: b.txt too
        self.assertIsInstance(doc["duration"], int)
        self.assertEqual(doc["skipped"], [])

    def test_the_flag_may_come_first(self):
        out = self.m.run("--json", "scan", self.clean)
        self.assertEqual(self.json_of(out, "scan")["filesScanned"], 1)

    def test_every_command_prints_one_document(self):
        source = self.m.write(self.m.path("files", "sigs.txt"), b"Trojan.Own:48414c564f2d4f574e\n")
        db = self.m.path("files", "own.db")
        cases = [
            (["quick"], "quick", 0),
            (["full"], "full", 0),
            (["health"], "health", 0),
            (["update"], "update", 0),
            (["db", "build", source, "-o", db, "--version", "2.0.1"], "db build", 0),
            (["db", "info", db], "db info", 0),
            (["db", "list", db], "db list", 0),
            (["call", "health"], "call", 2),  # no server runs
        ]
        docs = {}
        for args, command, status in cases:
            with self.subTest(args=args):
                out = self.m.run(*args, "--json")
                self.assertEqual(out.returncode, status, out.stderr)
                docs[command] = self.json_of(out, command)
        self.assertEqual(docs["full"]["systemDrive"], self.m.drive_c())
        self.assertEqual(docs["update"]["action"], "checked the file; no service running")
        self.assertIn("(checked the file; no service running)", self.m.run("update").stdout)
        self.assertEqual(docs["health"]["score"], 70)
        self.assertIsNone(docs["health"]["lastScan"])
        self.assertEqual((docs["db build"]["signatures"], docs["db build"]["version"], docs["db build"]["matcherCache"]),
                         (1, "2.0.1", True))
        self.assertEqual(docs["db list"]["signatures"], [{"name": "Trojan.Own", "length": 9}])
        self.assertIsNone(docs["call"]["answer"])
        self.assertIsNone(docs["call"]["errors"][0]["path"])
        self.assertIn("is `halvo serve` running", docs["call"]["errors"][0]["reason"])

    def test_serve_and_call(self):
        serve = subprocess.Popen([HALVO, "serve", "--json"], env=self.m.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            sock = self.m.path("pipe", "HalvoEngine")
            deadline = time.monotonic() + 20
            while True:
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                        s.connect(sock)
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "halvo serve does not listen")
                    time.sleep(0.05)
            out = self.m.run("call", "--json", "scan", self.infected)
            doc = self.json_of(out, "call")
            self.assertEqual(out.returncode, 1, out.stderr)  # infected, as halvo scan says
            self.assertEqual(self.m.run("call", "scan", self.clean).returncode, 0)
            update = self.json_of(self.m.run("update", "--json"), "update")
            self.assertEqual(update["action"], "reloaded the running service")
            self.assertEqual(doc["answer"]["virusName"], "EICAR-Test-File")
            self.assertEqual(json.loads(doc["request"])["params"]["path"], self.infected)
            health = self.json_of(self.m.run("health", "--json"), "health")
            self.assertTrue(health["server"])
            self.assertIsNotNone(health["lastScan"])
        finally:
            serve.send_signal(signal.SIGTERM)
            stdout, stderr = serve.communicate(timeout=20)
        self.assertEqual(serve.returncode, 0, stderr)
        doc = json.loads(stdout)
        self.assertEqual(set(doc), DOCUMENTED_KEYS["serve"])
        self.assertEqual((doc["signal"], doc["realtime"], doc["socket"]), ("SIGTERM", False, sock))
        self.assertNotIn(b"serving", stderr)


class QuietTest(HostTestCase):
    def test_only_infections_and_errors(self):
        out = self.m.run("scan", "-q", self.m.path("files"), self.missing)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stdout, self.infected + ": " + THREAT + "\n")
        self.assertEqual(out.stderr, "halvo: %s: No such file or directory\n" % self.missing)

    def test_a_clean_scan_prints_nothing(self):
        # The first run installs the starter database, which --quiet does not announce.
        for command in (["scan", "--quiet", self.clean], ["quick", "--quiet"], ["full", "-q"]):
            with self.subTest(command=command):
                out = self.m.run(*command)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))


class ProgressTest(HostTestCase):
    BAR = re.compile(rb"\r\[[# ]{20}\] +(\d+)%  \d+ files?  \d+:\d\d  ")

    FILES = 60

    def make_corpus(self):
        """Sparse 64 MiB files, no disk space used. Checked one at a time
        (--jobs 1) they take long enough for several redraws however fast the
        machine; side by side, every file could finish before the first
        result is taken and the bar would never leave "--%"."""
        folder = self.m.path("big")
        os.makedirs(folder)
        for i in range(self.FILES):
            with open(os.path.join(folder, "f%02d.exe" % i), "wb") as f:
                f.truncate(64 << 20)
        self.m.write(os.path.join(folder, "z.com"), eicar_bytes())
        return folder

    def test_no_progress_when_not_a_terminal(self):
        out = self.m.run("scan", self.make_corpus())
        self.assertEqual(out.returncode, 1)
        self.assertNotIn("\r", out.stdout + out.stderr)
        self.assertNotIn("%", out.stdout + out.stderr)
        self.assertNotIn("files  ", out.stderr)

    def on_terminal(self, *args):
        """The exit status and everything written to the terminal."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execve(HALVO, [HALVO, *args], self.m.env)
            finally:
                os._exit(127)
        output = b""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            output += chunk
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), output

    def test_a_progress_line_on_a_terminal(self):
        folder = self.make_corpus()
        status, output = self.on_terminal("scan", "--jobs", "1", folder)
        self.assertEqual(status, 1, output)
        percents = [int(p) for p in self.BAR.findall(output)]
        self.assertTrue(percents, output[-2000:])
        self.assertEqual(percents, sorted(percents))
        self.assertTrue(any(0 < p <= 100 for p in percents), percents)
        # The line is cleared before the threat and the summary are printed.
        threat = (os.path.join(folder, "z.com") + ": " + THREAT).encode()
        self.assertRegex(output, rb"\r +\r" + re.escape(threat) + rb"\r\n")
        self.assertIn(b"Files scanned: %d\r\n" % (self.FILES + 1), output)

    def test_no_progress_with_json_even_on_a_terminal(self):
        status, output = self.on_terminal("scan", "--json", self.make_corpus())
        self.assertEqual(status, 1)
        self.assertIsNone(self.BAR.search(output))
        self.assertEqual(json.loads(output[output.index(b"{"):].decode())["filesScanned"], self.FILES + 1)


class SystemScanTest(HostTestCase):
    def test_quick_scans_the_system_folders_without_their_subfolders(self):
        self.m.write(self.m.drive_c("Users", "dropper.exe"), eicar_bytes())
        self.m.write(self.m.drive_c("Windows", "System32", "evil.dll"), eicar_bytes())
        self.m.write(self.m.drive_c("Users", "Public", "deep.exe"), eicar_bytes())
        out = self.m.run("quick")
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertEqual(out.stdout.splitlines()[:4], [
            "C:\\Windows\\System32\\evil.dll: " + THREAT,
            "C:\\Users\\dropper.exe: " + THREAT,
            "System drive: C:\\ = " + self.m.drive_c(),
            "Files scanned: 2",
        ])
        full = self.json_of(self.m.run("full", "--json"), "full")
        self.assertEqual(sorted(t["path"] for t in full["threats"]), [
            "C:\\Users\\Public\\deep.exe", "C:\\Users\\dropper.exe", "C:\\Windows\\System32\\evil.dll"])
        self.assertEqual(full["exitCode"], 1)

    def test_drive_c_elsewhere(self):
        # A Wine prefix spells its folders in lower case.
        prefix = self.m.path("wineprefix", "drive_c")
        self.m.write(os.path.join(prefix, "users", "steam", "game.exe"), eicar_bytes())
        self.m.env["HALVO_DRIVE_C"] = prefix
        out = self.m.run("full")
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("C:\\users\\steam\\game.exe: " + THREAT, out.stdout)
        self.assertIn("System drive: C:\\ = " + prefix, out.stdout)


class DatabaseTest(HostTestCase):
    def test_an_own_database_detects_its_signatures(self):
        source = self.m.write(self.m.path("own.txt"),
                              b"# our own signatures\nBackdoor.Own:48414c564f2d4f574e2d544553540a\n"
                              b"Pup.Own:0:*:50555050592d4f574e\n")
        sample = self.m.write(self.m.path("files", "sample.exe"), b"...HALVO-OWN-TEST\n...")
        db = self.m.drive_c("ProgramData", "Halvo", "Database", "virus.db")
        self.assertEqual(self.m.run("scan", "-q", self.clean).returncode, 0)  # installs the starter one
        out = self.m.run("db", "build", source, "-o", db, "--version", "1.2.0")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, db + ": 2 signatures, version 1.2.0\n")
        info = self.m.run("db", "info", db).stdout
        self.assertEqual(info, "Version: 1.2.0\nSignatures: 2\n")
        self.assertEqual(self.m.run("db", "list", db).stdout, "Backdoor.Own\t15\nPup.Own\t9\n")
        out = self.m.run("scan", sample)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn(sample + ": Backdoor.Own (severity 3)\n", out.stdout)
        self.assertIn("Database version: 1.2.0", self.m.run("health").stdout)

    def test_build_reports_every_bad_line_and_makes_a_machine_folder(self):
        source = self.m.write(self.m.path("bad.txt"), b"Good:4d5a\nBad.One:zz\nBad.Two\nGood.Two:00\nBad.Three:0\n")
        out = self.m.run("db", "build", source, "-o", "C:\\New\\Deep\\my.db")
        self.assertEqual(out.returncode, 2)
        self.assertEqual([line.split(": ")[2] for line in out.stderr.splitlines()],
                         ["line 2", "line 3", "line 5", "3 bad lines; no database written"])
        self.assertFalse(os.path.exists(self.m.drive_c("New")))
        many = self.m.write(self.m.path("many.txt"), b"x\n" * 50)
        out = self.m.run("db", "build", many, "-o", self.m.path("many.db"))
        self.assertEqual(len(out.stderr.splitlines()), 21)
        self.assertIn("stopped after 20 bad lines", out.stderr)
        good = self.m.write(self.m.path("good.txt"), b"A:4d5a\n")
        out = self.m.run("db", "build", good, "-o", "C:\\New\\Deep\\my.db")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(os.path.isfile(self.m.drive_c("New", "Deep", "my.db")))
        # A native path is taken as typed: its folders are not made.
        out = self.m.run("db", "build", good, "-o", self.m.path("no", "such", "my.db"))
        self.assertEqual(out.returncode, 2)


def start_serve(machine, *args):
    """Starts `halvo serve` on the machine root; returns it once it listens."""
    serve = subprocess.Popen([HALVO, "serve", *args], env=machine.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    sock = machine.path("pipe", "HalvoEngine")
    deadline = time.monotonic() + 20
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.connect(sock)
            return serve
        except OSError:
            if serve.poll() is not None or time.monotonic() > deadline:
                serve.kill()
                raise AssertionError("halvo serve does not listen: " + serve.stderr.read().decode())
            time.sleep(0.05)


def stop_serve(serve):
    """Ends `halvo serve`; returns what it wrote on stderr."""
    serve.send_signal(signal.SIGTERM)
    return serve.communicate(timeout=20)[1].decode("utf-8", "replace")


def skip_unless_nobody_can_start(test, machine):
    """Skips the test when nobody cannot run the built halvo (a build tree
    only root may enter, such as a clone below a private temporary folder)."""
    try:
        if machine.run("--version", user=NOBODY).returncode != 0:
            test.skipTest("nobody cannot run the built halvo here")
    except PermissionError:
        test.skipTest("nobody cannot reach the built halvo here")


def skip_unless_nobody_can_run(test, machine):
    """As root, hands the machine root to nobody; skips the test when nobody
    cannot run the built halvo."""
    if os.geteuid() != 0:
        return None
    skip_unless_nobody_can_start(test, machine)
    for folder, _, files in os.walk(machine.root):
        shutil.chown(folder, NOBODY, NOBODY)
        for name in files:
            shutil.chown(os.path.join(folder, name), NOBODY, NOBODY)
    return NOBODY


class NoSignaturesTest(HostTestCase):
    """An engine without signatures never reports a clean result."""

    DB = ("ProgramData", "Halvo", "Database", "virus.db")

    def damage(self, how):
        db = self.m.drive_c(*self.DB)
        os.makedirs(os.path.dirname(db), exist_ok=True)
        if os.path.isdir(db) and not os.path.islink(db):
            shutil.rmtree(db)
        elif os.path.lexists(db):
            os.remove(db)
        if how == "folder":
            os.makedirs(db)
        elif how == "dangling link":
            os.symlink(db + ".gone", db)
        elif how == "FIFO":
            os.mkfifo(db)
        elif how == "no signatures":
            source = self.m.write(self.m.path("empty.txt"), b"# nothing yet\n")
            self.assertEqual(self.m.run("db", "build", source, "-o", db).returncode, 0)
        else:
            self.assertEqual(self.m.run("scan", "-q", self.clean).returncode, 0)  # the starter database
            with open(db, "rb") as f:
                good = f.read()
            damaged = {"truncated": good[:-5], "emptied": b"", "random": os.urandom(64),
                       "byte flipped": good[:-1] + bytes([good[-1] ^ 0x55])}[how]
            with open(db, "wb") as f:
                f.write(damaged)

    def test_every_scan_command_fails_with_the_reason(self):
        for how in ("truncated", "emptied", "byte flipped", "random", "folder", "dangling link", "FIFO",
                    "no signatures"):
            with self.subTest(how=how):
                self.damage(how)
                out = self.m.run("scan", self.infected)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertIn("halvo: no signatures are loaded, so nothing can be detected (", out.stderr)
                self.assertNotIn(THREAT, out.stdout)
                for command in ("scan", "quick", "full"):
                    args = [command, self.files] if command == "scan" else [command]
                    doc = self.json_of(self.m.run(*args, "--json"), command)
                    self.assertEqual(doc["exitCode"], 2)
                    self.assertEqual(len(doc["errors"]), 1, doc["errors"])
                    self.assertIsNone(doc["errors"][0]["path"])
                    self.assertIn("no signatures are loaded", doc["errors"][0]["reason"])
                health = self.json_of(self.m.run("health", "--json"), "health")
                self.assertEqual(len(health["warnings"]), 1, health)
                self.assertIn("no signatures are loaded", health["warnings"][0])
        # The reason names the file and what is wrong with it.
        self.damage("FIFO")
        self.assertIn("virus.db: cannot be opened (is not a regular file)", self.m.run("scan", self.clean).stderr)

    def test_served_scans_fail_too(self):
        self.damage("emptied")
        serve = start_serve(self.m)
        try:
            out = self.m.run("call", "scan", self.infected)
            self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
            self.assertIn("holds no signatures and checked nothing", out.stderr)
            answer = json.loads(out.stdout)
            self.assertFalse(answer["success"])
            self.assertTrue(answer["error"].startswith("No signatures loaded: no signatures are loaded"), answer)
            self.assertIn("Warning: no signatures are loaded", self.m.run("health").stdout)
        finally:
            stderr = stop_serve(serve)
        self.assertIn("halvo: warning: no signatures are loaded", stderr)

    def test_no_signatures_never_replace_signatures(self):
        empty = self.m.write(self.m.path("empty.txt"), b"# no signatures\n")
        built = self.m.path("empty.db")
        out = self.m.run("db", "build", "-q", empty, "-o", built)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("halvo: warning: %s holds no signatures" % empty, out.stderr)
        self.assertEqual(self.m.run("scan", "-q", self.infected).returncode, 1)  # the starter database
        db = self.m.drive_c(*self.DB)
        starter = self.m.path("starter.db")
        shutil.copy(db, starter)
        # A running server keeps its signatures.
        serve = start_serve(self.m)
        try:
            shutil.copy(built, db)
            out = self.m.run("update")
            self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
            self.assertEqual(json.loads(self.m.run("call", "scan", self.infected).stdout)["virusName"],
                             "EICAR-Test-File")
        finally:
            stop_serve(serve)
        with open(self.m.drive_c("ProgramData", "Halvo", "Logs", "halvo.log"), encoding="utf-8") as f:
            self.assertIn("the file holds no signatures; the 1 loaded before stay in use", f.read())
        # Without a server, the check of the file fails.
        out = self.m.run("update")
        self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
        self.assertIn("no signatures are loaded", out.stderr)


class UncheckedPathsTest(HostTestCase):
    """Files and folders a scan could not read are listed, never passed over."""

    def test_unreadable_file_and_unlistable_folder_inside_a_folder(self):
        user = skip_unless_nobody_can_run(self, self.m)
        folder = self.m.path("files", "infected")
        locked = self.m.write(os.path.join(folder, "locked.exe"), eicar_bytes())
        closed = os.path.join(folder, "closed")
        self.m.write(os.path.join(closed, "inside.exe"), eicar_bytes())
        os.remove(self.infected)  # the folder's one readable threat
        if user is not None:
            for path in (locked, closed, os.path.join(closed, "inside.exe")):
                shutil.chown(path, NOBODY, NOBODY)
        os.chmod(locked, 0)
        os.chmod(closed, 0o300)  # may be entered, not listed
        self.addCleanup(os.chmod, closed, 0o700)
        out = self.m.run("scan", folder, user=user)
        self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
        self.assertIn("halvo: %s: cannot be read: Permission denied\n" % locked, out.stderr)
        self.assertIn("halvo: %s: the folder cannot be listed: Permission denied\n" % closed, out.stderr)
        self.assertIn("Files scanned: 1\n", out.stdout)  # ok.dll
        self.assertIn("Errors: 2\n", out.stdout)
        doc = self.json_of(self.m.run("scan", "--json", folder, user=user), "scan")
        self.assertEqual(sorted((e["path"], e["reason"]) for e in doc["errors"]), sorted([
            (locked, "cannot be read: Permission denied"),
            (closed, "the folder cannot be listed: Permission denied")]))
        # A threat found still decides the status.
        other = self.m.write(self.m.path("files", "clean", "x.com"), eicar_bytes())
        if user is not None:
            shutil.chown(other, NOBODY, NOBODY)
        self.assertEqual(self.m.run("scan", folder, other, user=user).returncode, 1)

    def test_system_scans_list_what_they_could_not_read(self):
        user = skip_unless_nobody_can_run(self, self.m)
        locked = self.m.write(self.m.drive_c("Users", "locked.exe"), eicar_bytes())
        if user is not None:
            shutil.chown(locked, NOBODY, NOBODY)
        os.chmod(locked, 0)
        for command in ("quick", "full"):
            with self.subTest(command=command):
                doc = self.json_of(self.m.run(command, "--json", user=user), command)
                self.assertEqual(doc["exitCode"], 2)
                self.assertEqual(doc["errors"], [{"path": "C:\\Users\\locked.exe",
                                                  "reason": "cannot be read: Permission denied"}])


class MissingPlacesTest(unittest.TestCase):
    """Drives and system folders that are not there are said to be missing."""

    def setUp(self):
        self.m = Machine()  # a machine root without any system folder
        self.addCleanup(self.m.close)
        self.sample = self.m.write(self.m.path("files", "a.exe"))

    def test_a_drive_setting_naming_no_folder(self):
        drive = self.m.path("nonexist")
        self.m.env["HALVO_DRIVE_C"] = drive
        for args in (["quick"], ["full"], ["scan", self.sample], ["health"]):
            with self.subTest(args=args):
                out = self.m.run(*args)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertIn("halvo: drive C: is HALVO_DRIVE_C=%s, which does not exist" % drive, out.stderr)
        self.assertFalse(os.path.lexists(drive))

    def test_system_scans_of_a_drive_without_system_folders(self):
        for command in ("quick", "full"):
            with self.subTest(command=command):
                out = self.m.run(command)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertIn("halvo: none of the system folders C:\\Windows\\System32, ", out.stderr)
                self.assertIn("exists on drive C: (%s)" % self.m.drive_c(), out.stderr)
        # One of them is enough.
        os.makedirs(self.m.drive_c("Program Files"))
        self.assertEqual(self.m.run("quick").returncode, 0)

    def test_realtime_protection_watching_nothing(self):
        serve = start_serve(self.m, "--realtime")
        try:
            out = self.m.run("health")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("Realtime protection: on\n", out.stdout)
            self.assertIn("Warning: Realtime protection watches none of its folders", out.stdout)
        finally:
            stderr = stop_serve(serve)
        self.assertIn("halvo: warning: Realtime protection watches none of its folders", stderr)
        with open(self.m.drive_c("ProgramData", "Halvo", "Logs", "halvo.log"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"\[WARN \] Realtime protection watches none of its folders")
class QuarantineTest(HostTestCase):
    def items(self):
        out = self.m.run("quarantine", "list", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        return self.json_of(out, "quarantine list")["items"]

    def test_scan_quarantine_list_restore_round_trip(self):
        os.chmod(self.infected, 0o751)
        out = self.m.run("scan", "--quarantine", self.files)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn(self.infected + ": " + THREAT + "\n" + self.infected + ": quarantined as ", out.stdout)
        self.assertFalse(os.path.exists(self.infected))
        self.assertTrue(os.path.exists(self.clean))

        [item] = self.items()
        self.assertEqual(set(item), ITEM_KEYS)
        self.assertEqual((item["originalPath"], item["threatName"], item["size"], item["mode"]),
                         (self.infected, "EICAR-Test-File", len(eicar_bytes()), 0o751))
        text = self.m.run("quarantine", "list").stdout
        self.assertIn(item["id"], text)
        self.assertIn("Quarantined items: 1", text)

        out = self.m.run("quarantine", "restore", item["id"], "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.json_of(out, "quarantine restore")["path"], self.infected)
        with open(self.infected, "rb") as f:
            self.assertEqual(f.read(), eicar_bytes())
        self.assertEqual(os.stat(self.infected).st_mode & 0o7777, 0o751)
        self.assertEqual(self.items(), [])

        out = self.m.run("quarantine", "restore", item["id"])
        self.assertEqual(out.returncode, 2)
        self.assertEqual(out.stderr, "halvo: no quarantined item has the id %s\n" % item["id"])

    def test_restore_refuses_to_overwrite_and_goes_elsewhere(self):
        self.m.run("scan", "--quarantine", "-q", self.infected)
        [item] = self.items()
        self.m.write(self.infected, b"a new file")
        out = self.m.run("quarantine", "restore", item["id"])
        self.assertEqual(out.returncode, 2)
        self.assertIn("a file of that name exists", out.stderr)
        elsewhere = self.m.path("elsewhere")
        os.makedirs(elsewhere)
        out = self.m.run("quarantine", "restore", item["id"], "--to", elsewhere)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "Restored %s to %s\n" % (item["id"], os.path.join(elsewhere, "eicar.com")))
        self.m.run("scan", "--quarantine", "-q", os.path.join(elsewhere, "eicar.com"))
        [item] = self.items()
        out = self.m.run("quarantine", "restore", item["id"], "--to", self.infected, "--overwrite")
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(self.infected, "rb") as f:
            self.assertEqual(f.read(), eicar_bytes())

    def test_delete_and_json_of_a_scan_that_quarantines(self):
        out = self.m.run("scan", "--quarantine", "--json", self.infected)
        doc = self.json_of(out, "scan")
        [threat] = doc["threats"]
        self.assertRegex(threat["quarantineId"], "^[0-9a-f]{16}$")
        out = self.m.run("quarantine", "delete", threat["quarantineId"], "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.json_of(out, "quarantine delete")["id"], threat["quarantineId"])
        self.assertEqual(self.items(), [])
        self.assertEqual(self.m.run("quarantine", "delete", threat["quarantineId"]).returncode, 2)

    def test_a_file_that_cannot_be_moved_is_an_error(self):
        # A folder that nobody may write: the file cannot leave it.
        if os.geteuid() != 0:
            self.skipTest("needs root to run as nobody")
        skip_unless_nobody_can_start(self, self.m)
        folder = self.m.path("locked")
        target = self.m.write(os.path.join(folder, "eicar.com"), eicar_bytes())
        # The engine's files belong to nobody, the locked folder to root.
        self.m.run("health")
        subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), self.m.path("drive_c")], check=True)
        os.chmod(folder, 0o755)
        out = self.m.run("scan", "--quarantine", target, user=NOBODY)
        if "cannot create its log" in out.stderr:
            self.skipTest("nobody cannot reach the machine root here")
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("halvo: %s: could not be quarantined: %s: cannot be removed from its place: "
                      "Permission denied\n" % (target, target), out.stderr)
        self.assertTrue(os.path.exists(target))


class ScanChoiceTest(HostTestCase):
    """What is scanned: --all-files, --include/--exclude, --max-filesize and
    files examined in part, standard input; real-time detections on serve's
    stderr."""

    def test_native_folders_check_every_file_and_typed_only_keeps_the_extension_rule(self):
        folder = self.m.path("lib")
        for name in ("libx.so", "tool.py", "run.sh"):
            self.m.write(os.path.join(folder, "sub", name), eicar_bytes())
        self.m.write(os.path.join(folder, "ok.exe"))
        out = self.m.run("scan", "--typed-only", folder)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("Files scanned: 1\n", out.stdout)
        # What the rule left out is counted, with the option that takes it in.
        self.assertRegex(out.stdout, r"Passed over by type: 3 \(.*--all-files checks them\)\n")
        doc = self.json_of(self.m.run("scan", "--json", "--typed-only", folder), "scan")
        self.assertEqual((doc["passedOverByType"], doc["includePassedOver"]), (3, "--all-files"))
        # The same tree under the emulated drive keeps the rule by default.
        for name in ("libx.so", "tool.py", "run.sh"):
            self.m.write(self.m.drive_c("Lib", "sub", name), eicar_bytes())
        out = self.m.run("scan", "C:\\Lib")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("Files scanned: 0\n", out.stdout)
        self.assertIn("Passed over by type: 3 ", out.stdout)
        for args in ([folder], ["--all-files", folder]):
            with self.subTest(args=args):
                out = self.m.run("scan", "--json", *args)
                doc = self.json_of(out, "scan")
                self.assertEqual(out.returncode, 1)
                self.assertEqual((doc["filesScanned"], doc["passedOverByType"]), (4, 0))
                self.assertEqual(sorted(os.path.basename(t["path"]) for t in doc["threats"]),
                                 ["libx.so", "run.sh", "tool.py"])

    def test_exclude_keeps_an_infected_file_out_and_include_chooses(self):
        out = self.m.run("scan", "--exclude", "sub/", self.files)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotIn("eicar.com", out.stdout)
        out = self.m.run("scan", "--json", "--exclude", "*.com", "--exclude", "clean/", self.files)
        doc = self.json_of(out, "scan")
        self.assertEqual((out.returncode, doc["threats"], doc["filesScanned"]), (0, [], 1))
        out = self.m.run("scan", "--include", "**/sub/*", self.files)
        self.assertEqual(out.returncode, 1)
        self.assertIn("Files scanned: 1\n", out.stdout)
        out = self.m.run("scan", "--json", "--exclude", "", self.files)
        self.assertEqual(out.returncode, 2)
        doc = json.loads(out.stdout)
        self.assertEqual(doc["exitCode"], 2)
        self.assertTrue(doc["errors"])

    def test_a_file_longer_than_the_limit_is_reported_as_examined_in_part(self):
        big = self.m.path("big", "zeros.exe")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            f.truncate(101 * 1024 * 1024)
            f.seek(0, os.SEEK_END)
            f.write(eicar_bytes())
        size = os.path.getsize(big)
        for target in (big, os.path.dirname(big)):
            with self.subTest(target=target):
                out = self.m.run("scan", target)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("Threats found: 0", out.stdout)
                self.assertIn("zeros.exe: examined only in part: the first 104857600 bytes (100 MiB) of %d bytes"
                              % size, out.stderr)
                doc = self.json_of(self.m.run("scan", "--json", target), "scan")
                self.assertEqual(doc["partial"], [{"path": big if target == big else target + "/zeros.exe",
                                                   "size": size, "examined": 104857600}])
        # A lower limit; a higher one is the engine's.
        small = self.m.write(self.m.path("small", "late.exe"), b"x" * 2000 + eicar_bytes())
        self.assertEqual(self.m.run("scan", small).returncode, 1)
        out = self.m.run("scan", "--max-filesize", "1K", small)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("the first 1024 bytes (1 KiB) of %d bytes" % os.path.getsize(small), out.stderr)
        doc = self.json_of(self.m.run("scan", "--json", "--max-filesize", "1G", small), "scan")
        self.assertEqual((doc["maxFileSize"], doc["threatsFound"], doc["partial"]), (104857600, 1, []))
        self.assertEqual(self.m.run("scan", "--max-filesize", "0", small).returncode, 2)

    def test_drive_paths_typed_with_slashes_are_shown_with_backslashes(self):
        self.m.write(self.m.drive_c("Users", "ana", "sub", "e.exe"), eicar_bytes())
        out = self.m.run("scan", "C:/Users/ana", "C:/Users/nobody")
        self.assertIn("C:\\Users\\ana\\sub\\e.exe: " + THREAT, out.stdout)
        self.assertIn("halvo: C:\\Users\\nobody: ", out.stderr)
        self.assertNotIn("/", out.stdout.split("\n")[0] + out.stderr.split("\n")[-2])

    def test_standard_input(self):
        def scan_stdin(data, *args):
            out = subprocess.run([HALVO, "scan", *args, "-"], env=self.m.env, input=data,
                                 capture_output=True, timeout=120)
            return out.returncode, out.stdout.decode(), out.stderr.decode()

        status, stdout, _ = scan_stdin(eicar_bytes())
        self.assertEqual(status, 1)
        self.assertIn("stdin: " + THREAT, stdout)
        status, stdout, _ = scan_stdin(b"clean bytes")
        self.assertEqual((status, "Files scanned: 1" in stdout), (0, True))
        status, stdout, _ = scan_stdin(eicar_bytes(), "--json")
        doc = json.loads(stdout)
        self.assertEqual((status, doc["threats"][0]["path"]), (1, "stdin"))
        status, _, stderr = scan_stdin(b"y" * 3000 + eicar_bytes(), "--max-filesize", "2K")
        self.assertEqual(status, 0)
        self.assertIn("stdin: examined only in part: the first 2048 bytes (2 KiB) of %d bytes"
                      % (3000 + len(eicar_bytes())), stderr)
        status, _, stderr = scan_stdin(b"")
        self.assertEqual(status, 0)
        self.assertIn("stdin: empty input", stderr)
        # printf as a user types it.
        out = subprocess.run(["sh", "-c", "printf '%s' \"$(cat \"$1\")\" | \"$2\" scan -", "sh", EICAR, HALVO],
                             env=self.m.env, capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 1, out.stderr)

    def test_serve_prints_realtime_detections_on_stderr(self):
        def read(path):
            with open(path, "rb") as f:
                return f.read()

        users = self.m.drive_c("Users")
        os.makedirs(users, exist_ok=True)
        serve = subprocess.Popen([HALVO, "serve", "--realtime", "--quiet"], env=self.m.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            log = self.m.drive_c("ProgramData", "Halvo", "Logs", "halvo.log")
            deadline = time.monotonic() + 20
            while not (os.path.exists(log) and b"Realtime protection started" in read(log)):
                self.assertLess(time.monotonic(), deadline, "real-time protection does not start")
                self.assertIsNone(serve.poll())
                time.sleep(0.05)
            target = self.m.write(os.path.join(users, "ana", "drop.exe"), eicar_bytes())
            # The delay is half a second after the last change; allow for a loaded machine.
            line = b""
            deadline = time.monotonic() + 15
            while not line.endswith(b"\n"):
                ready, _, _ = select.select([serve.stderr], [], [], max(0, deadline - time.monotonic()))
                self.assertTrue(ready, "no detection line on stderr")
                line += os.read(serve.stderr.fileno(), 1)
            self.assertEqual(line.decode(), "C:\\Users\\ana\\drop.exe: " + THREAT + "\n")
            self.assertIn(b"Realtime threat detected", read(log))
        finally:
            serve.send_signal(signal.SIGTERM)
            serve.communicate(timeout=20)
        del target


class ContainerTest(HostTestCase):
    """Archives, compressed files and documents made by Python's own modules:
    threats inside are named by their member, what cannot be opened whole is
    said, with its reason."""

    def make(self, name, build):
        path = self.m.path("arch", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        build(path)
        return path

    def zip_of(self, members, method=None, **kwargs):
        import zipfile

        def build(path):
            with zipfile.ZipFile(path, "w", method if method is not None else zipfile.ZIP_DEFLATED, **kwargs) as z:
                for name, data in members:
                    z.writestr(name, data)
        return build

    def test_threats_inside_are_named_by_their_member(self):
        import gzip
        import io
        import tarfile
        import zipfile
        eicar = eicar_bytes()
        pad = b"p" * 3000

        def zip64(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("a.txt", pad)
                with z.open("big/inner.exe", "w", force_zip64=True) as f:
                    f.write(pad + eicar)

        class Unseekable(io.RawIOBase):
            def __init__(self, f):
                self.f = f

            def writable(self):
                return True

            def write(self, b):
                return self.f.write(b)

        def streamed(path):
            # Written where it cannot seek back: sizes go in data descriptors.
            with open(path, "wb") as raw, zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as z:
                with z.open("late.exe", "w") as f:
                    f.write(pad + eicar)

        def gz(path, name="eicar.com"):
            with open(path, "wb") as raw, gzip.GzipFile(name, "wb", fileobj=raw, mtime=0) as f:
                f.write(pad + eicar)

        def two_members(path):
            with open(path, "wb") as f:
                f.write(gzip.compress(pad + eicar[:30]) + gzip.compress(eicar[30:]))

        long_name = "d" * 120 + "/caf\u00e9-" + "n" * 40 + ".exe"

        def tar(fmt, mode="w", name=long_name):
            def build(path):
                with tarfile.open(path, mode, format=fmt) as t:
                    info = tarfile.TarInfo(name)
                    info.size = len(pad + eicar)
                    t.addfile(info, io.BytesIO(pad + eicar))
            return build

        cases = [
            ("deflate.zip", self.zip_of([("a.txt", pad), ("dir/inner.exe", pad + eicar)]), "dir/inner.exe"),
            ("zip64.zip", zip64, "big/inner.exe"),
            ("streamed.zip", streamed, "late.exe"),
            ("report.docx", self.zip_of([("[Content_Types].xml", b"<Types/>"), ("word/document.xml", b"<w/>"),
                                         ("word/media/image1.bin", pad + eicar)]), "word/media/image1.bin"),
            ("named.gz", gz, "eicar.com"),
            ("two.gz", two_members, "two"),
            ("ustar.tar", tar(tarfile.USTAR_FORMAT), long_name),
            ("gnu.tar", tar(tarfile.GNU_FORMAT), long_name),
            ("pax.tar", tar(tarfile.PAX_FORMAT), long_name),
            # The name tarfile stores in the gzip header is the file's own.
            ("x.tgz", tar(tarfile.PAX_FORMAT, "w:gz", "x/e.com"), "x.tgz!x/e.com"),
        ]
        paths = {}
        for name, build, member in cases:
            paths[name] = (self.make(name, build), member)
        # A zip holding the tgz: nestings are opened as far as they go.
        with open(paths["x.tgz"][0], "rb") as f:
            tgz = f.read()
        paths["nest.zip"] = (self.make("nest.zip", self.zip_of([("in/x.tgz", tgz)])), "in/x.tgz!x.tgz!x/e.com")

        for name, (path, member) in paths.items():
            with self.subTest(name=name):
                out = self.m.run("scan", path)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn(path + "!" + member + ": " + THREAT + "\n", out.stdout)
                doc = self.json_of(self.m.run("--json", "scan", path), "scan")
                self.assertEqual(doc["threats"], [{"path": path, "member": member,
                                                   "virusName": "EICAR-Test-File", "severity": 2}])
                self.assertEqual(doc["partial"], [])
        # Standard input goes through the same layer.
        with open(paths["deflate.zip"][0], "rb") as f:
            out = subprocess.run([HALVO, "scan", "-"], stdin=f, env=self.m.env, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("stdin!dir/inner.exe: " + THREAT, out.stdout)

    def sanitized(self):
        """Whether halvo is built with AddressSanitizer, whose shadow memory
        and quarantine make its peak memory no measure of the engine's."""
        out = subprocess.run(["ldd", HALVO], capture_output=True, text=True, timeout=60)
        return "libasan" in out.stdout

    def run_measured(self, *args):
        """Runs halvo; its output and its peak memory in MiB (0 when
        sanitized)."""
        proc = subprocess.Popen([HALVO, *args], env=self.m.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = proc.communicate(timeout=120)
        # communicate() has reaped it: the peak of the children is its own,
        # as no other child of this test ran beside it.
        import resource
        peak = 0 if self.sanitized() else resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        return subprocess.CompletedProcess(args, proc.returncode, stdout.decode(), stderr.decode()), peak

    def test_hostile_containers_are_reported_partial_with_their_reason(self):
        import zipfile
        eicar = eicar_bytes()

        def encrypted(path):
            self.zip_of([("secret.exe", eicar)])(path)
            with open(path, "r+b") as f:
                data = bytearray(f.read())
                data[6] |= 1  # the local header's flags
                central = data.find(b"PK\x01\x02")
                data[central + 8] |= 1
                f.seek(0)
                f.write(data)

        def bomb(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                with z.open("zeros.bin", "w", force_zip64=True) as f:
                    zeros = bytes(1 << 20)
                    for _ in range(1024):
                        f.write(zeros)

        def deep(path):
            data = eicar
            for i in range(20):
                buf = __import__("io").BytesIO()
                with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                    z.writestr("z.zip" if i else "e.com", data)
                data = buf.getvalue()
            with open(path, "wb") as f:
                f.write(data)

        def deflate64(path):
            # A stored member relabelled with method 9, which zlib does not decode.
            self.zip_of([("x.exe", b"x" * 100)], zipfile.ZIP_STORED)(path)
            with open(path, "rb") as f:
                data = bytearray(f.read())
            for signature, at in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
                start = data.find(signature)
                data[start + at:start + at + 2] = (9).to_bytes(2, "little")
            with open(path, "wb") as f:
                f.write(data)

        def cut(path):
            self.zip_of([("a.txt", os.urandom(4000)), ("b.exe", os.urandom(4000))])(path)
            with open(path, "r+b") as f:
                f.truncate(6000)

        cases = [
            ("enc.zip", encrypted, "secret.exe", "encrypted"),
            ("deflate64.zip", deflate64, "x.exe", "unsupported compression method 9"),
            ("bomb.zip", bomb, "zeros.bin", "compression ratio limit"),
            ("deep.zip", deep, "!".join(["z.zip"] * 16), "nesting depth limit"),
            ("many.zip", self.zip_of([("m%d" % i, b"x") for i in range(10001)], zipfile.ZIP_STORED), None,
             "member count limit"),
            ("cut.zip", cut, None, "cut short: no central directory"),
        ]
        for name, build, member, reason in cases:
            with self.subTest(name=name):
                path = self.make(name, build)
                out, peak = self.run_measured("--json", "scan", path)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                entry = {"path": path, "reason": reason}
                if member is not None:
                    entry["member"] = member
                self.assertIn(entry, json.loads(out.stdout)["partial"])
                # A gigabyte bomb is decoded in bounded memory.
                self.assertLess(peak, 400, "MiB at peak")
                out = self.m.run("scan", path)
                where = path if member is None else path + "!" + member
                self.assertIn("halvo: " + where + ": examined only in part: " + reason + "\n", out.stderr)

        # Without the ratio limit the bomb is cut at the member limit, still
        # in bounded memory.
        self.m.write(self.m.drive_c("ProgramData", "Halvo", "config.json"),
                     json.dumps({"scan": {"archiveMaxRatio": 0, "archiveMaxMemberSize": 64}}).encode())
        out, peak = self.run_measured("--json", "scan", self.m.path("arch", "bomb.zip"))
        self.assertIn({"path": self.m.path("arch", "bomb.zip"), "member": "zeros.bin",
                       "reason": "decoded size limit"}, json.loads(out.stdout)["partial"])
        self.assertLess(peak, 400, "MiB at peak")

    def test_scan_archives_false_turns_the_layer_off(self):
        path = self.make("deflate.zip", self.zip_of([("dir/inner.exe", eicar_bytes())]))
        self.m.write(self.m.drive_c("ProgramData", "Halvo", "config.json"),
                     json.dumps({"scan": {"scanArchives": False}}).encode())
        out = self.m.run("scan", path)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotIn("examined only in part", out.stderr)


class SignedUpdateTest(HostTestCase):
    """A publisher's folder made with db keygen and db publish, served by a
    real HTTP server on loopback, fetched by halvo update."""

    def test_publish_serve_update(self):
        key = self.m.path("publisher", "signing.key")
        os.makedirs(os.path.dirname(key))
        keygen = self.json_of(self.m.run("db", "keygen", "-o", key, "--json"), "db keygen")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertEqual(self.m.run("db", "keygen", "-o", key).returncode, 2)  # never overwritten

        source = self.m.write(self.m.path("publisher", "sigs.txt"),
                              b"Fresh.Test:" + b"FRESH-SIGNATURE".hex().encode() + b"\n")
        db = self.m.path("publisher", "virus.db")
        self.assertEqual(self.m.run("db", "build", source, "-o", db, "--version", "3.0.0").returncode, 0)
        served = self.m.path("served")
        published = self.json_of(self.m.run("db", "publish", served, db, "-k", key, "--json"), "db publish")
        self.assertEqual(published["sequence"], 1)
        self.assertEqual(sorted(os.listdir(served)), ["manifest.json", "manifest.sig", "virus.db"])
        # The sequence only grows.
        self.assertEqual(self.m.run("db", "publish", served, db, "-k", key, "--sequence", "1").returncode, 2)

        server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                                  cwd=served, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        port = re.search(r"port (\d+)", server.stdout.readline()).group(1)
        self.m.write(self.m.drive_c("ProgramData", "Halvo", "config.json"), json.dumps(
            {"update": {"autoUpdate": False, "updateServer": "http://127.0.0.1:%s" % port,
                        "trustedKeys": [keygen["publicKey"]]}}).encode())
        target = self.m.write(self.m.path("files", "fresh.bin"), b"..FRESH-SIGNATURE..")
        self.assertEqual(self.m.run("scan", target).returncode, 0)

        update = self.json_of(self.m.run("update", "--json"), "update")
        self.assertTrue(update["updated"])
        self.assertEqual(update["dbVersion"], "3.0.0")
        self.assertIn("fetched sequence 1 from http://127.0.0.1:%s" % port, update["fetched"])
        self.assertEqual(self.m.run("scan", target).returncode, 1)

        # A manifest changed on the server after it was signed (a new
        # sequence for a changed database) is refused, and the installed
        # database stays.
        with open(os.path.join(served, "virus.db"), "r+b") as f:
            f.seek(20)
            f.write(b"\x00")
        manifest = json.load(open(os.path.join(served, "manifest.json")))
        manifest["sequence"] = 2
        with open(os.path.join(served, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        out = self.m.run("update")
        self.assertEqual(out.returncode, 2)
        self.assertIn("the signature does not match the manifest", out.stderr)
        self.assertEqual(self.m.run("scan", target).returncode, 1)


class ManPageTest(unittest.TestCase):
    """halvo(1) renders without warnings and covers every command and JSON key."""

    def test_renders_and_covers_the_commands_and_keys(self):
        out = subprocess.run(["groff", "-man", "-ww", "-Tutf8", MAN_PAGE], capture_output=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=60)
        self.assertEqual((out.returncode, out.stderr), (0, b""))
        # Plain text: no overstriking, no hyphenation at line ends.
        text = re.sub(r".\x08", "", out.stdout.decode("utf-8"))
        text = re.sub(r"[\u2010-]\n\s+", "", text)
        words = set(re.findall(r"[A-Za-z_][A-Za-z_-]*", text))
        help_text = subprocess.run([HALVO, "--help"], capture_output=True, text=True, timeout=60).stdout
        commands = re.findall(r"^  (\w+) {2,}", help_text.split("Subcommands:")[1], re.M)
        self.assertIn("scan", commands)
        for command in commands:
            self.assertIn("halvo " + command, text)
        for command, keys in DOCUMENTED_KEYS.items():
            for key in keys:
                with self.subTest(command=command, key=key):
                    self.assertIn(key, words)
        for setting in ("HALVO_ROOT", "HALVO_DRIVE_L", "HALVO_PIPE_DIR", "EXIT STATUS"):
            self.assertIn(setting, text)


class JobsTest(HostTestCase):
    """--jobs changes how many files are checked at once, nothing else."""

    def make_tree(self):
        """Infected, clean, unreadable, empty, excluded and vanished files in
        nested folders, enough of them for the threads to overtake each other."""
        tree = self.m.path("tree")
        eicar = eicar_bytes()
        for i in range(400):
            folder = os.path.join(tree, "d%d" % (i % 9), "s%d" % (i % 4))
            name = os.path.join(folder, "f%03d%s" % (i, (".exe", ".dll", ".txt", "")[i % 4]))
            # Big clean files ahead of small infected ones: a thread that
            # finishes first must still wait its turn.
            content = eicar if i % 13 == 0 else (b"x" * (300000 if i % 17 == 0 else 50 + i))
            self.m.write(name, b"" if i % 29 == 0 else content)
            if i % 31 == 0:
                os.chmod(name, 0)
            if i % 37 == 0:
                gone = os.path.join(folder, "gone%d.exe" % i)
                self.m.write(gone)
                os.symlink(gone, os.path.join(folder, "link%d.exe" % i))
                os.remove(gone)  # the link stays: a file that vanished
        return tree

    def test_output_is_that_of_one_job(self):
        tree = self.make_tree()
        user = None
        if os.geteuid() == 0:
            # Root reads every file: the unreadable ones need another user.
            skip_unless_nobody_can_start(self, self.m)
            for folder, _, files in os.walk(self.m.root):
                shutil.chown(folder, NOBODY, NOBODY)
                for name in files:
                    if os.path.exists(os.path.join(folder, name)):
                        shutil.chown(os.path.join(folder, name), NOBODY, NOBODY)
            user = NOBODY

        def runs(*extra):
            # The extension rule, so that the tree's .txt files stay out.
            one = self.m.run("scan", "--typed-only", *extra, "--jobs", "1", tree, self.clean, user=user)
            eight = self.m.run("scan", "--typed-only", *extra, "--jobs", "8", tree, self.clean, user=user)
            default = self.m.run("scan", "--typed-only", *extra, tree, self.clean, user=user)
            return one, eight, default

        def without_time(text):
            return re.sub(r"^Time: .*$", "", text, flags=re.M)

        self.m.run("scan", self.clean, user=user)  # installs the starter database
        one, eight, default = runs()
        self.assertEqual(one.returncode, 1, one.stderr)
        # Infected, not excluded by name (.txt), not empty, readable.
        found = [i for i in range(400)
                 if i % 13 == 0 and i % 4 != 2 and i % 29 != 0 and (user is None or i % 31 != 0)]
        self.assertEqual(one.stdout.count("EICAR-Test-File"), len(found))
        for other in (eight, default):
            self.assertEqual(other.returncode, one.returncode)
            self.assertEqual(without_time(other.stdout), without_time(one.stdout))
            self.assertEqual(other.stderr, one.stderr)
        one, eight, default = runs("--json")
        docs = [json.loads(out.stdout) for out in (one, eight, default)]
        for doc in docs:
            doc.pop("duration")
        self.assertEqual(docs[1], docs[0])
        self.assertEqual(docs[2], docs[0])

    def test_bad_jobs(self):
        for value in ("0", "-1", "many"):
            out = self.m.run("scan", "--jobs", value, self.clean)
            self.assertEqual(out.returncode, 2, value)
            self.assertIn("--jobs", out.stderr)


def main():
    global HALVO, EICAR, MAN_PAGE
    parser = argparse.ArgumentParser()
    parser.add_argument("--halvo", required=True)
    parser.add_argument("--eicar", required=True)
    parser.add_argument("--man", required=True)
    args, rest = parser.parse_known_args()
    HALVO = os.path.abspath(args.halvo)
    EICAR = os.path.abspath(args.eicar)
    MAN_PAGE = os.path.abspath(args.man)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
