"""The system test's HTTPS package storage: serves the files of one directory over TLS.

    storage.py PORT DIRECTORY CERTIFICATE KEY

Each request is logged on standard error (the journal of its unit).
"""
import functools
import http.server
import ssl
import sys


def main():
    port, directory, certificate, key = sys.argv[1:5]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
