#!/usr/bin/python3
"""A small HTTPS server for the program's tests, on 127.0.0.1 only.

Serves the files of a folder for GET and keeps every POST to /report/<name>
as <reports>/<name>.json. It stops by itself after --lifetime seconds.

Usage: https_server.py --port N --root DIR --reports DIR --cert CRT --key KEY [--lifetime S] [--plain]
(--plain: plain http, for tests of what is refused to it)
"""
import argparse
import http.server
import os
import re
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--reports", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=240)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.root, **kw)

        def do_POST(self):
            match = re.fullmatch(r"/report/([A-Za-z0-9_-]+)", self.path)
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(min(length, 1 << 20))
            if not match:
                self.send_error(404)
                return
            path = os.path.join(args.reports, match.group(1) + ".json")
            with open(path + ".part", "wb") as out:
                out.write(body)
            os.replace(path + ".part", path)
            self.send_response(204)
            self.end_headers()

        def end_headers(self):
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(args.lifetime, server.shutdown).start()
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
