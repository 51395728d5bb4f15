#!/usr/bin/env python3
"""A small HTTP(S) server for the signature-update tests.

    update_server.py ROOT PORT_FILE WATCH_PID [CERT KEY]

Serves the files below ROOT on a free loopback port, which it writes to
PORT_FILE once it listens. The first path component picks how it answers:
  /ok/REST       the file ROOT/REST (404 when missing)
  /status500/... a 500 answer
  /cut/REST      the file's length announced, half its bytes sent, then closed
  /slow/REST     the file's length announced, then one byte a second
  /tamper/REST   the file with one byte changed (manifest and signature intact)
It ends by itself when the process WATCH_PID is gone, or after 10 minutes.
"""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        mode, rest = parts[0], parts[1] if len(parts) > 1 else ""
        if mode == "status500":
            return self.answer(500, b"server error\n")
        path = os.path.normpath(os.path.join(self.server.root, rest))
        if not path.startswith(self.server.root) or not os.path.isfile(path):
            return self.answer(404, b"not found\n")
        with open(path, "rb") as f:
            body = f.read()
        if mode == "ok":
            return self.answer(200, body)
        if mode == "tamper":
            if not rest.endswith(("manifest.json", "manifest.sig")) and body:
                body = bytearray(body)
                body[len(body) // 2] ^= 0x01
                body = bytes(body)
            return self.answer(200, body)
        if mode in ("cut", "slow"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "cut":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            for b in body:
                self.wfile.write(bytes([b]))
                self.wfile.flush()
                time.sleep(1)
            return
        self.answer(404, b"unknown mode\n")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    root, port_file, watch_pid = os.path.realpath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    if len(sys.argv) > 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    deadline = time.time() + 600
    while time.time() < deadline:
        try:
            os.kill(watch_pid, 0)
        except OSError:
            break
        time.sleep(0.2)
    server.shutdown()


if __name__ == "__main__":
    main()
