#!/usr/bin/env python3
"""A small HTTPS server for download tests.

Serves the files under --root as they are. Paths under /gen/ make up their answer from
key=value segments instead, e.g. /gen/size=100/length=0/alpha.deb; keys with the prefix "sig"
apply to the same path with ".sig" appended (the detached signature):
  size=N      a body of N bytes
  length=0    no Content-Length (the body ends when the connection closes)
  claim=N     state Content-Length N, send nothing
  status=N    answer with status N and the body text of body=TEXT ("-" for blanks)
  stall=N     state twice N as the length, send N bytes, then send nothing more
  redirect=S  answer 302 to the same path without this key, over S ("http" or "https"), or to
              the very same address again when S is "loop"
/headers answers with the request's header lines.
Prints "port N" once it listens on 127.0.0.1, then "GET <path>" for every request it is sent.
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import time

CHUNK = bytes(range(256)) * 256  # 64 KiB


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        print("GET %s" % self.path, flush=True)
        if self.path == "/headers":
            self.send_body(200, str(self.headers).encode())
        elif self.path.startswith("/gen/"):
            self.generated()
        else:
            self.file()

    def send_body(self, status, body, length=True):
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file(self):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, self.path.lstrip("/")))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.send_body(404, b"404 page not found\n")
            return
        with open(path, "rb") as f:
            self.send_body(200, f.read())

    def generated(self):
        segments = self.path.split("/")[2:]
        signature = self.path.endswith(".sig")
        options = {}
        for segment in segments[:-1]:
            key, _, value = segment.partition("=")
            if key.startswith("sig") == signature:
                options[key[3:] if signature else key] = value
        if "redirect" in options:
            self.redirect(options["redirect"], signature)
            return
        if "status" in options:
            text = options.get("body", "").replace("-", " ").encode()
            self.send_body(int(options["status"]), text)
            return
        if "claim" in options:
            self.send_response(200)
            self.send_header("Content-Length", options["claim"])
            self.end_headers()
            return
        if "stall" in options:
            sent = int(options["stall"])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * sent))
            self.end_headers()
            self.wfile.write(CHUNK[:sent])
            self.wfile.flush()
            time.sleep(30)
            return
        size = int(options.get("size", "16"))
        self.send_response(200)
        if options.get("length", "1") != "0":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        while size > 0:
            part = CHUNK[: min(size, len(CHUNK))]
            self.wfile.write(part)
            size -= len(part)

    def redirect(self, scheme, signature):
        key = "sigredirect=" if signature else "redirect="
        port = self.server.server_address[1]
        if scheme == "loop":
            target = "https://localhost:%d%s" % (port, self.path)
        else:
            kept = [s for s in self.path.split("/") if not s.startswith(key)]
            target = "%s://localhost:%d%s" % (scheme, port, "/".join(kept))
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
