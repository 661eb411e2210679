#!/usr/bin/env python3
"""A release server for update tests: HTTPS on loopback with a self-signed
certificate, packages signed with the minisign command.

    update_server.py init DIR
        Makes DIR/tls/cert.pem (+ key.pem) for 127.0.0.1 and localhost, a
        minisign key pair DIR/minisign.pub and DIR/minisign.key (no password),
        and the served folder DIR/www.
    update_server.py serve DIR
        Serves DIR/www on https://127.0.0.1:<port>/ until killed and writes
        the port to DIR/port once listening. "/chunked/NAME" serves NAME
        without a Content-Length (chunked); a missing file is a 404. While
        DIR/www/NAME.hold exists, it stops after the first piece (up to two
        minutes), so a test can see the download under way.
    update_server.py publish DIR --version V [--notes TEXT] [--package FILE]
                     [--legacy] [--chunked] [--platform NAME]
        Copies FILE (default: a small stand-in) to DIR/www, signs it and
        writes DIR/www/manifest.json offering it. Needs DIR/port.
    update_server.py env DIR
        Prints the three environment settings that point a test build at the
        server (after serve has written DIR/port).

    The package is signed with the trusted comment "mossgrove VERSION" (or
    --signed-version). "/trickle/NAME" serves NAME two bytes at a time, two
    pieces a second; "/gated/NAME" serves its first half, then waits for the
    file NAME.open beside it before sending the rest.
"""

import argparse
import base64
import datetime
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import time


def init(d):
    os.makedirs(os.path.join(d, "tls"), exist_ok=True)
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", os.path.join(d, "tls", "key.pem"), "-out", os.path.join(d, "tls", "cert.pem")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keygen(os.path.join(d, "minisign"))


def keygen(stem):
    subprocess.run(["minisign", "-G", "-f", "-W", "-p", stem + ".pub", "-s", stem + ".key"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sign(d, path, legacy=False, key=None, comment=None):
    """The .minisig text of the file at path."""
    sig = path + ".minisig"
    cmd = ["minisign", "-S", "-s", key or os.path.join(d, "minisign.key"), "-m", path, "-x", sig]
    if comment is not None:
        cmd += ["-t", comment]
    if legacy:
        cmd.append("-l")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(sig) as f:
        return f.read()


def base_url(d):
    with open(os.path.join(d, "port")) as f:
        return "https://127.0.0.1:%s/" % f.read().strip()


def env(d):
    with open(os.path.join(d, "minisign.pub"), "rb") as f:
        pubkey = base64.b64encode(f.read()).decode()
    return {
        "MOSSGROVE_UPDATE_URL": base_url(d) + "manifest.json",
        "MOSSGROVE_UPDATE_PUBKEY": pubkey,
        "MOSSGROVE_UPDATE_CA_FILE": os.path.abspath(os.path.join(d, "tls", "cert.pem")),
    }


def publish(d, version, notes, package, legacy, chunked, platform, signed_version=None, served="plain"):
    name = "mossgrove-" + version
    target = os.path.join(d, "www", name)
    if package:
        shutil.copyfile(package, target)
    else:
        with open(target, "wb") as f:
            f.write(b"#!/bin/sh\necho MossGrove " + version.encode() + b"\n")
    manifest = {
        "version": version,
        "pub_date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "platforms": {
            platform: {
                "url": base_url(d) + ("chunked/" if chunked else "") +
                       ("" if served == "plain" else served + "/") + name,
                "signature": sign(d, target, legacy, comment="mossgrove " + (signed_version or version)),
            }
        },
    }
    if notes is not None:
        manifest["notes"] = notes
    tmp = os.path.join(d, "www", ".manifest.json")
    with open(tmp, "w") as f:
        json.dump(manifest, f)
    os.replace(tmp, os.path.join(d, "www", "manifest.json"))


def wait_while(condition, limit=120):
    """Holds a download while `condition` holds (a test's flag file), at most `limit` seconds."""
    until = time.monotonic() + limit
    while condition() and time.monotonic() < until:
        time.sleep(0.05)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_or_404(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            self.send_error(404)
            return None

    def paced(self, path, gated):
        data = self.read_or_404(path)
        if data is None:
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if gated:
                half = len(data) // 2
                self.wfile.write(data[:half])
                self.wfile.flush()
                wait_while(lambda: not os.path.exists(path + ".open"))
                self.wfile.write(data[half:])
                self.wfile.flush()
                return
            for i in range(0, len(data), 2):
                self.wfile.write(data[i:i + 2])
                self.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass  # the client gave up

    def do_GET(self):
        for prefix in ("/trickle/", "/gated/"):
            if self.path.startswith(prefix):
                path = self.translate_path("/" + self.path[len(prefix):])
                return self.paced(path, prefix == "/gated/")
        if not self.path.startswith("/chunked/"):
            return super().do_GET()
        path = self.translate_path("/" + self.path[len("/chunked/"):])
        data = self.read_or_404(path)
        if data is None:
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        step = max(1, len(data) // 4)
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.flush()
            if i == 0:
                wait_while(lambda: os.path.exists(path + ".hold"))
        self.wfile.write(b"0\r\n\r\n")


def serve(d):
    www = os.path.join(d, "www")
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *a, **k: Handler(*a, directory=www, **k))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "tls", "cert.pem"), os.path.join(d, "tls", "key.pem"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = os.path.join(d, ".port")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, os.path.join(d, "port"))
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("init", "serve", "env"):
        sub.add_parser(name).add_argument("dir")
    pub = sub.add_parser("publish")
    pub.add_argument("dir")
    pub.add_argument("--version", required=True)
    pub.add_argument("--notes")
    pub.add_argument("--package")
    pub.add_argument("--legacy", action="store_true")
    pub.add_argument("--chunked", action="store_true")
    pub.add_argument("--platform", default="linux-x86_64")
    pub.add_argument("--signed-version")
    pub.add_argument("--served", choices=("plain", "trickle", "gated"), default="plain")
    a = p.parse_args()
    if a.cmd == "init":
        init(a.dir)
    elif a.cmd == "serve":
        serve(a.dir)
    elif a.cmd == "env":
        for k, v in env(a.dir).items():
            print("%s=%s" % (k, v))
    else:
        publish(a.dir, a.version, a.notes, a.package, a.legacy, a.chunked, a.platform, a.signed_version, a.served)


if __name__ == "__main__":
    sys.exit(main())
