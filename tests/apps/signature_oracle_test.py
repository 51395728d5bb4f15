#!/usr/bin/env python3
"""Hash and wildcard signatures as users meet them: `halvo db build`, `db test`,
`db hash` and `scan -d`, and a differential test of the body and hash
signatures against a reference scanner (Debian's clamav package, `clamscan`):
random signatures of every wildcard form and offset, on files that match,
nearly match and do not, must give the same answers.

Usage: signature_oracle_test.py --halvo PATH [unittest arguments]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HALVO = None
CLAMSCAN = shutil.which("clamscan")


def run(args, env, check_status=None):
    proc = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if check_status is not None and proc.returncode != check_status:
        raise AssertionError("%s exited %d\n%s\n%s" % (args, proc.returncode, proc.stdout.decode(errors="replace"),
                                                       proc.stderr.decode(errors="replace")))
    return proc


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="halvo-sigs-")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
        self.env["HALVO_ROOT"] = os.path.join(self.dir, "root")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    def halvo(self, *args, status=None):
        return run([HALVO] + list(args), self.env, status)


class SignatureToolTest(Workspace):
    def test_build_reports_every_bad_line_and_writes_nothing(self):
        src = self.write("bad.ndb", "Ok:0:*:41424344\nPdf:10:*:41424344\n# note\nGap:0:*:*4142\nEp:0:EP+4:41424344\n")
        out = os.path.join(self.dir, "bad.hsp")
        proc = self.halvo("db", "build", src, "-o", out, status=2)
        err = proc.stderr.decode()
        self.assertIn("line 2: target type '10' is not supported", err)
        self.assertIn("line 4: a pattern cannot start with a gap", err)
        self.assertIn("line 5: offset 'EP+4' is not supported", err)
        self.assertIn("3 bad lines; no signature pack written", err)
        self.assertFalse(os.path.exists(out))
        # A virus.db takes literal lines only.
        proc = self.halvo("db", "build", src, "-o", os.path.join(self.dir, "virus.db"), status=2)
        self.assertIn("go into a signature pack", proc.stderr.decode())

    def test_hash_lines_build_a_pack_that_scans_find_by_name(self):
        sample = self.write("files/sample.bin", b"\x00\x01 some sample content \xff")
        other = self.write("files/other.bin", b"something else")
        md5 = self.halvo("db", "hash", sample, status=0).stdout.decode()
        sha = self.halvo("db", "hash", "--sha256", sample, status=0).stdout.decode()
        self.assertRegex(md5, r"^[0-9a-f]{32}:24:sample\.bin\n$")
        self.assertRegex(sha, r"^[0-9a-f]{64}:24:sample\.bin\n$")
        hdb = self.write("my.hdb", md5.replace("sample.bin", "Test.Md5.Sample"))
        hsb = self.write("my.hsb", sha.replace(":24:", ":*:").replace("\n", ":73\n").replace("sample.bin", "Test.Sha.Sample"))
        ndb = self.write("my.ndb", "Test.Body:0:*:736f6d65{1}73616d??6c65\n")
        pack = os.path.join(self.dir, "my.hsp")
        proc = self.halvo("db", "build", hdb, hsb, ndb, "-o", pack, "--json", status=0)
        doc = json.loads(proc.stdout)
        self.assertEqual((doc["hashes"], doc["bodies"], doc["signatures"]), (2, 1, 3))
        info = self.halvo("db", "info", pack, status=0).stdout.decode()
        self.assertEqual(info, "Version: 1.0.0\nSignatures: 3 (2 hashes, 1 body signatures)\n")

        # The hash hit comes first and carries its entry's name.
        proc = self.halvo("scan", "-d", pack, sample, other, "--json", status=1)
        threats = json.loads(proc.stdout)["threats"]
        self.assertEqual([(os.path.basename(t["path"]), t["virusName"]) for t in threats],
                         [("sample.bin", "Test.Md5.Sample")])
        # Sources serve as well as packs, and in the order given.
        proc = self.halvo("scan", "--database", ndb, "-d", hdb, sample, "--json", status=1)
        self.assertEqual(json.loads(proc.stdout)["threats"][0]["virusName"], "Test.Md5.Sample")
        proc = self.halvo("scan", "-d", ndb, sample, "--json", status=1)
        self.assertEqual(json.loads(proc.stdout)["threats"][0]["virusName"], "Test.Body")

        proc = self.halvo("db", "test", pack, sample, other, status=1)
        self.assertEqual(proc.stdout.decode().splitlines(), [
            sample + ": Test.Md5.Sample (MD5 of the whole file)",
            sample + ": Test.Sha.Sample (SHA-256 of the whole file)",
            sample + ": Test.Body at offset 3",
            other + ": no match",
        ])

    def test_a_bad_database_scans_nothing(self):
        sample = self.write("files/a", b"content")
        bad = self.write("bad.ndb", "X:0:*:4142\nY:0:*:zz\n")
        proc = self.halvo("scan", "-d", bad, sample, status=2)
        self.assertIn("database " + bad + ": line 2:", proc.stderr.decode())
        self.assertIn("Files scanned: 0", proc.stdout.decode())
        missing = os.path.join(self.dir, "none.hsp")
        proc = self.halvo("scan", "-d", missing, sample, status=2)
        self.assertIn("none.hsp: cannot be opened", proc.stderr.decode())


# ---- the differential test -------------------------------------------------

def hexs(b):
    return b.hex()


class Sig:
    """A random body signature: its text and what it takes to build content
    that matches it."""

    def __init__(self, rng, form):
        self.rng = rng
        self.elements = []
        self.elements.append(("static", self.static()))
        forms = [form] + [rng.choice(FORMS) for _ in range(rng.randint(0, 2))]
        for f in forms:
            self.elements.append(self.element(f))
            self.elements.append(("static", self.static()))
        self.text = "".join(self.element_text(e) for e in self.elements)

    def static(self):
        return bytes(self.rng.randrange(1, 255) for _ in range(self.rng.randint(2, 4)))

    def element(self, form):
        r = self.rng
        if form == "any":
            return ("any",)
        if form == "high":
            return ("high", r.randrange(16))
        if form == "low":
            return ("low", r.randrange(16))
        if form == "star":
            return ("gap", 0, None, "*")
        if form == "gap":
            n = r.randint(1, 6)
            return ("gap", n, n, "{%d}" % n)
        if form == "range":
            n = r.randint(0, 4)
            m = n + r.randint(1, 5)
            return ("gap", n, m, "{%d-%d}" % (n, m))
        if form == "upto":
            n = r.randint(1, 6)
            return ("gap", 0, n, "{-%d}" % n)
        if form == "atleast":
            n = r.randint(1, 6)
            return ("gap", n, None, "{%d-}" % n)
        if form == "alt":
            length = r.randint(1, 3)
            return ("alt", [bytes(r.randrange(1, 255) for _ in range(length)) for _ in range(r.randint(2, 4))])
        if form == "altgeneric":
            return ("alt", [bytes(r.randrange(1, 255) for _ in range(r.randint(1, 3))) for _ in range(r.randint(2, 4))])
        if form == "notalt":
            length = r.randint(1, 2)
            return ("notalt", [bytes(r.randrange(1, 255) for _ in range(length)) for _ in range(r.randint(1, 3))])
        raise ValueError(form)

    @staticmethod
    def element_text(e):
        kind = e[0]
        if kind == "static":
            return hexs(e[1])
        if kind == "any":
            return "??"
        if kind == "high":
            return "%x?" % e[1]
        if kind == "low":
            return "?%x" % e[1]
        if kind == "gap":
            return e[3]
        if kind == "alt":
            return "(" + "|".join(hexs(b) for b in e[1]) + ")"
        if kind == "notalt":
            return "!(" + "|".join(hexs(b) for b in e[1]) + ")"
        raise ValueError(kind)

    def instance(self, near=False):
        """Bytes that match (or, with `near`, nearly match: one static byte
        changed, or a gap one byte off its bounds)."""
        r = self.rng
        parts = []
        spoil = r.randrange(len(self.elements)) if near else -1
        for i, e in enumerate(self.elements):
            kind = e[0]
            if kind == "static":
                b = bytearray(e[1])
                if i == spoil:
                    j = r.randrange(len(b))
                    b[j] = (b[j] + r.randint(1, 254)) % 256
                parts.append(bytes(b))
            elif kind == "any":
                parts.append(bytes([r.randrange(256)]))
            elif kind == "high":
                v = (e[1] << 4) | r.randrange(16)
                if i == spoil:
                    v ^= 0x80
                parts.append(bytes([v]))
            elif kind == "low":
                v = (r.randrange(16) << 4) | e[1]
                if i == spoil:
                    v ^= 0x08
                parts.append(bytes([v]))
            elif kind == "gap":
                lo, hi = e[1], e[2]
                n = r.randint(lo, lo + 6 if hi is None else hi)
                if i == spoil:
                    n = lo - 1 if lo > 0 and (hi is None or r.random() < 0.5) else (hi + 1 if hi is not None else n)
                parts.append(bytes(r.randrange(256) for _ in range(max(n, 0))))
            elif kind == "alt":
                b = r.choice(e[1])
                if i == spoil:
                    b = bytes((x ^ 0x5A) for x in b)
                parts.append(b)
            elif kind == "notalt":
                length = len(e[1][0])
                while True:
                    b = bytes(r.randrange(256) for _ in range(length))
                    if b not in e[1]:
                        break
                if i == spoil:
                    b = r.choice(e[1])
                parts.append(b)
        return b"".join(parts)


FORMS = ["any", "high", "low", "star", "gap", "range", "upto", "atleast", "alt", "altgeneric", "notalt"]
OFFSETS = ["*", "n", "n,m", "EOF-n", "EOF-n,m"]


def noise(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def pe_file(code):
    """A small well-formed 32-bit PE program whose one section holds `code`."""
    raw = (len(code) + 0x1FF) // 0x200 * 0x200
    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x80)
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 0xE0, 0x0102)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 8, 0, raw, 0, 0, 0x1000, 0x1000, 0x2000,
                           0x400000, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0, 0x1000 + (raw + 0xFFF) // 0x1000 * 0x1000,
                           0x200, 0, 2, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16) + bytes(16 * 8)
    section = struct.pack("<8sIIIIIIHHI", b".text", len(code), 0x1000, raw, 0x200, 0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + section
    return headers + bytes(0x200 - len(headers)) + code + bytes(raw - len(code))


@unittest.skipIf(CLAMSCAN is None, "clamscan (Debian's clamav package) is not installed; "
                                   "scripts/install-deps.sh installs it")
class OracleTest(Workspace):
    """Every signature on a file it matches and one it nearly matches, plus
    random files: halvo and clamscan must agree on which signatures match
    which file (db test against clamscan --allmatch), and a scan must name
    the first of them in database order."""

    SIGNATURES = 1100
    SEED = 24

    def clamscan(self, db, folder):
        proc = run([CLAMSCAN, "--no-summary", "--allmatch", "--infected", "-r", "--max-filesize=100M",
                    "-d", db, folder], self.env)
        if proc.returncode not in (0, 1):
            raise AssertionError("clamscan failed: " + proc.stderr.decode(errors="replace")[:2000])
        found = {}
        for line in proc.stdout.decode(errors="replace").splitlines():
            if not line.endswith(" FOUND"):
                continue
            path, name = line[:-len(" FOUND")].rsplit(": ", 1)
            found.setdefault(path, set()).add(name.replace(".UNOFFICIAL", ""))
        return found

    def make_corpus(self, kind):
        rng = random.Random(self.SEED + (0 if kind == "body" else 1))
        lines = []
        files = {}
        folder = os.path.join(self.dir, "files-" + kind)
        os.makedirs(folder)
        count = self.SIGNATURES if kind == "body" else 300
        for i in range(count):
            name = "Sig.%s.%04d" % (kind, i)
            if kind == "hash":
                # The oracle leaves files of 5 bytes or less unscanned; halvo
                # does not (a hash of a small file still names it).
                content = noise(rng, rng.randint(6, 300))
                algo = ["md5", "sha1", "sha256"][i % 3]
                digest = hashlib.new(algo, content).hexdigest()
                # A size-less line carries the lowest engine level that
                # takes it, as the oracle asks.
                size = "*" if i % 5 == 0 else str(len(content) + (1 if i % 7 == 0 else 0))
                lines.append((algo, name, "%s:%s:%s%s" % (digest, size, name, ":73" if size == "*" else "")))
                files["%s-match" % name] = content
                files["%s-near" % name] = content[:-1] + bytes([(content[-1] + 1) % 256])
                continue
            sig = Sig(rng, FORMS[i % len(FORMS)])
            offset_form = OFFSETS[(i // len(FORMS)) % len(OFFSETS)] if i % 3 == 0 else "*"
            for variant in ("match", "near"):
                body = sig.instance(near=(variant == "near"))
                before = rng.randint(0, 40)
                after = max(rng.randint(0, 40), 6 - before - len(body))
                if offset_form == "*":
                    offset = "*"
                elif offset_form == "n":
                    offset = str(before)
                elif offset_form == "n,m":
                    shift = rng.randint(0, 10)
                    offset = "%d,%d" % (max(0, before - rng.randint(0, shift)), shift)
                elif offset_form == "EOF-n":
                    offset = "EOF-%d" % (len(body) + after)
                else:
                    shift = rng.randint(0, 10)
                    offset = "EOF-%d,%d" % (len(body) + after + rng.randint(0, shift), shift)
                if variant == "match":
                    line = "%s:0:%s:%s" % (name, offset, sig.text)
                files["%s-%s" % (name, variant)] = noise(rng, before) + body + noise(rng, after)
            lines.append(("ndb", name, line))
        for i in range(150):
            files["random-%03d" % i] = noise(rng, rng.randint(1, 2000))
        paths = {}
        for fname, content in files.items():
            paths[fname] = self.write(os.path.join(folder, fname), content)
        by_form = {}
        for ext, _, line in lines:
            form = {"md5": "hdb", "sha1": "hsb", "sha256": "hsb", "ndb": "ndb"}[ext]
            by_form.setdefault(form, []).append(line)
        db_paths = [self.write("oracle-%s.%s" % (kind, form), "\n".join(ls) + "\n") for form, ls in sorted(by_form.items())]
        # Database order: the sources in the order given (sorted by form),
        # their lines in order.
        order = [name for form in sorted(by_form) for ext, name, _ in lines
                 if {"md5": "hdb", "sha1": "hsb", "sha256": "hsb", "ndb": "ndb"}[ext] == form]
        return folder, paths, db_paths, order

    def make_pe_corpus(self):
        """Target type 1 (PE files only): each signature on a PE program that
        holds it, on the same bytes in a file that is no program, and on a
        file that starts as a program but has no PE header."""
        rng = random.Random(self.SEED + 2)
        self.pe_only = set()
        folder = os.path.join(self.dir, "files-pe")
        os.makedirs(folder)
        lines, paths, order = [], {}, []
        for i in range(200):
            name = "Sig.pe.%04d" % i
            sig = Sig(rng, FORMS[i % len(FORMS)])
            body = noise(rng, rng.randint(0, 40)) + sig.instance() + noise(rng, rng.randint(6, 40))
            # Every third signature is for any file, so that both kinds meet.
            target = 0 if i % 3 == 0 else 1
            lines.append("%s:%d:*:%s" % (name, target, sig.text))
            order.append(name)
            if target == 1:
                self.pe_only.add(name)
            no_header = bytearray(pe_file(body))
            no_header[0x80:0x84] = b"XX\0\0"
            for variant, content in (("pe", pe_file(body)), ("plain", noise(rng, 64) + body),
                                     ("mz-only", bytes(no_header))):
                paths["%s-%s" % (name, variant)] = self.write(os.path.join(folder, "%s-%s" % (name, variant)), content)
        db = self.write("oracle-pe.ndb", "\n".join(lines) + "\n")
        return folder, paths, [db], order

    def halvo_matches(self, db, paths):
        proc = self.halvo("db", "test", db, *paths, "--json")
        if proc.returncode not in (0, 1):
            raise AssertionError(proc.stderr.decode(errors="replace")[:2000])
        doc = json.loads(proc.stdout)
        return {f["file"]: [m["name"] for m in f["matches"]] for f in doc["files"]}

    def check(self, kind):
        folder, paths, dbs, order = self.make_pe_corpus() if kind == "pe" else self.make_corpus(kind)
        rank = {name: i for i, name in enumerate(order)}
        expected = {}
        for db in dbs:
            for path, names in self.clamscan(db, folder).items():
                expected.setdefault(path, set()).update(names)
        if kind == "pe":
            # Where halvo deliberately differs: the oracle takes a file that
            # starts with "MZ" as a PE file even without a PE header; halvo
            # needs the "PE\0\0" its header offset points at.
            for path in expected:
                if path.endswith("-mz-only"):
                    expected[path] -= self.pe_only
        # Every signature of the corpus was taken by the oracle (else its
        # database would have been refused whole).
        pack = os.path.join(self.dir, "oracle-%s.hsp" % kind)
        self.halvo("db", "build", *dbs, "-o", pack, status=0)
        got = self.halvo_matches(pack, sorted(paths.values()))
        disagreements = []
        for path in sorted(paths.values()):
            mine = set(got.get(path, []))
            theirs = expected.get(path, set())
            if mine != theirs:
                disagreements.append("%s: halvo %s, clamscan %s" % (os.path.basename(path), sorted(mine), sorted(theirs)))
        self.assertEqual(disagreements, [], "\n".join(disagreements[:40]))
        matched = sum(1 for p in paths.values() if expected.get(p))
        if kind == "pe":
            # Each signature's PE program matches; of the other two files
            # only those of the signatures for any file do.
            self.assertEqual(matched, len(order) + 2 * (len(order) - len(self.pe_only)))
        else:
            self.assertGreater(matched, len(order) * 0.8)  # the match files do match (but the hashes given a wrong size)
            self.assertLess(matched, len(paths) * 0.7)     # and the near ones mostly not

        # The engine's answer (its own matchers, as a scan runs) names the
        # first matching signature in database order.
        proc = self.halvo("scan", "-d", pack, "--all-files", "-j", "4", folder, "--json")
        self.assertIn(proc.returncode, (0, 1), proc.stderr.decode(errors="replace")[:2000])
        threats = {os.path.realpath(t["path"]): t["virusName"] for t in json.loads(proc.stdout)["threats"]}
        wrong = []
        for path in sorted(paths.values()):
            theirs = expected.get(path, set())
            want = min(theirs, key=lambda n: rank[n]) if theirs else None
            if threats.get(os.path.realpath(path)) != want:
                wrong.append("%s: scan %s, first expected %s" % (os.path.basename(path),
                                                                  threats.get(os.path.realpath(path)), want))
        self.assertEqual(wrong, [], "\n".join(wrong[:40]))

    def test_body_signatures_agree(self):
        self.check("body")

    def test_hash_signatures_agree(self):
        self.check("hash")

    def test_pe_target_signatures_agree(self):
        self.check("pe")


def main():
    global HALVO
    parser = argparse.ArgumentParser()
    parser.add_argument("--halvo", required=True)
    args, rest = parser.parse_known_args()
    HALVO = os.path.abspath(args.halvo)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
