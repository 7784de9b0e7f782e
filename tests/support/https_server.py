#!/usr/bin/python3
"""A small HTTPS server for the program's tests, on 127.0.0.1 only.

Serves the files of a folder for GET and keeps every POST to /report/<name>
as <reports>/<name>.json. It stops by itself after --lifetime seconds.

Downloads honour "Range: bytes=N-" and "bytes=N-M" (206 with Content-Range;
a start at or past the end: 416). Path prefixes make the faults that
download tests need, for the file named by the rest of the path:
  /cut/<n>/<path>          the headers of the whole answer, then only <n>
                           bytes of its body, then the connection closes
  /stall/<n>/<path>        the headers of the whole answer, then only <n>
                           bytes of its body, then nothing more while the
                           connection stays open (until the client leaves)
  /no-range/<path>         the whole file (200) whatever Range says
  /refuse-range/<path>     416 to every request with a Range header
  /status/<code>/<path>    that status with a short body
With --log FILE every GET is appended as one line: "GET <path> <Range or ->".

Usage: https_server.py --port N --root DIR --reports DIR --cert CRT --key KEY [--lifetime S] [--plain] [--log FILE]
(--plain: plain http, for tests of what is refused to it)
"""
import argparse
import http.server
import os
import re
import ssl
import threading
import urllib.parse

FAULT = re.compile(r"/(cut|stall|status)/(\d+)(/.*)|/(no-range|refuse-range)(/.*)")
RANGE = re.compile(r"bytes=(\d+)-(\d*)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--reports", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=240)
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()

    log_lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.root, **kw)

        def do_GET(self):
            if args.log:
                with log_lock, open(args.log, "a") as log:
                    log.write("GET {} {}\n".format(self.path, self.headers.get("Range", "-")))
            fault = FAULT.fullmatch(self.path)
            if not fault and "Range" not in self.headers:
                super().do_GET()
                return
            mode, number, path = "", 0, self.path
            if fault and fault.group(1):
                mode, number, path = fault.group(1), int(fault.group(2)), fault.group(3)
            elif fault:
                mode, path = fault.group(4), fault.group(5)
            if mode == "status":
                body = b"status %d" % number
                self.send_response(number)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            local = self.translate_path(urllib.parse.urlsplit(path).path)
            if not os.path.isfile(local):
                self.send_error(404)
                return
            size = os.path.getsize(local)
            start, end, status = 0, size - 1, 200
            wanted = self.headers.get("Range")
            if wanted and mode != "no-range":
                match = RANGE.fullmatch(wanted.strip())
                if mode == "refuse-range" or (match and int(match.group(1)) >= size):
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if match:
                    start = int(match.group(1))
                    end = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
                    status = 206
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            self.end_headers()
            left = end - start + 1 if mode not in ("cut", "stall") else min(number, end - start + 1)
            with open(local, "rb") as f:
                f.seek(start)
                while left > 0:
                    chunk = f.read(min(left, 256 * 1024))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    left -= len(chunk)
            if mode == "cut":
                self.wfile.flush()
                self.close_connection = True
            if mode == "stall":
                self.wfile.flush()
                # Nothing more until the client goes (its end of the
                # connection reads as end of stream) or the server's lifetime ends.
                self.connection.settimeout(0.2)
                while True:
                    try:
                        if not self.connection.recv(1):
                            break
                    except TimeoutError:
                        continue
                    except OSError:
                        break
                self.close_connection = True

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
