#!/usr/bin/python3
"""Writes a ZIP archive for the asset tests, faults included.

Usage: make_zip.py OUT ENTRIES_JSON
ENTRIES_JSON is a list of objects, one entry each, in archive order:
  {"name": "bin/qemu-img", "file": "/usr/bin/qemu-img", "mode": 493}   a file's bytes
  {"name": "a.txt", "text": "hello"}                                   a text
  {"name": "data/"}                                                    a folder
  {"name": "evil", "link": "/etc/passwd"}                              a symbolic link (Unix attributes)
Options of an entry: "method": "store" | "deflate" (default) | "bzip2";
"mode": Unix permission bits; "nul": true puts a NUL byte where the name
holds "@"; "badcrc": true changes the first byte of a stored entry's data
after the checksum was written.
"""
import json
import stat
import sys
import zipfile

METHODS = {"store": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def main():
    out, entries = sys.argv[1], json.loads(sys.argv[2])
    patches = []
    with zipfile.ZipFile(out, "w") as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], date_time=(2025, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[entry.get("method", "deflate")]
            info.create_system = 3  # Unix, so that the mode bits count
            if "link" in entry:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                data = entry["link"].encode()
            elif entry["name"].endswith("/"):
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
                data = b""
            else:
                info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
                if "file" in entry:
                    with open(entry["file"], "rb") as f:
                        data = f.read()
                else:
                    data = entry.get("text", "").encode()
            archive.writestr(info, data)
            if entry.get("nul"):
                name = entry["name"].encode()
                patches.append((name, name.replace(b"@", b"\0")))
            if entry.get("badcrc"):
                patches.append((data, bytes([data[0] ^ 1]) + data[1:]))
    with open(out, "rb") as f:
        raw = f.read()
    for old, new in patches:
        raw = raw.replace(old, new)
    with open(out, "wb") as f:
        f.write(raw)


if __name__ == "__main__":
    main()
