#!/usr/bin/env python3
"""A stand-in model hub for the tests, on 127.0.0.1, speaking only what
Vantorel's downloads use:

  GET /api/models/OWNER/NAME/revision/REV?blobs=true   the file list (JSON)
  GET /OWNER/NAME/resolve/REV/PATH                      302 to /blobs/...
  GET /blobs/OWNER/NAME/PATH                            the bytes, Range honoured

Repositories are folders ROOT/OWNER/NAME holding the files; an optional
ROOT/OWNER/NAME.json says how the repository misbehaves:

  {"gated": true}            the list and the files need the token
  {"rate": 200000}           bytes per second for each file
  {"drop_after": 100000}     the first response of each file closes after
                             this many bytes of it
  {"corrupt": true}          every file is served with its first byte changed
                             (the list keeps the true checksum)
  {"revisions": ["v1"]}      revisions besides "main"
  {"hold_after": 500000}     each file stops after this many bytes until the
                             file ROOT/OWNER/NAME.release exists (a test
                             looks at a download part-way, then lets it go)

  standin_hub.py ROOT TOKEN_FILE LOG
                                  prints the port on its first line, then
                                  serves until killed; LOG gets one JSON line
                                  per request (path, authorization, range,
                                  bytes sent)
"""
import hashlib
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

ROOT, LOG = sys.argv[1], sys.argv[3]
# The token comes in a file: on the command line it would be what the tests
# look for in every process's arguments.
with open(sys.argv[2]) as token_file:
    TOKEN = token_file.read().strip()
log_lock = threading.Lock()
dropped = set()
dropped_lock = threading.Lock()


def repo_config(repo):
    try:
        with open(os.path.join(ROOT, repo + ".json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def repo_dir(repo):
    parts = repo.split("/")
    if len(parts) != 2 or any(p in ("", ".", "..") for p in parts):
        return None
    path = os.path.join(ROOT, *parts)
    return path if os.path.isdir(path) else None


sums = {}


def sha256_of(path):
    # A hub keeps its checksums; hashing on every listing would make the
    # stand-in, not the download, what a benchmark measures.
    stat = os.stat(path)
    key = (path, stat.st_size, stat.st_mtime_ns)
    if key in sums:
        return sums[key]
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    sums[key] = h.hexdigest()
    return sums[key]


class Hub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, sent):
        entry = {"path": self.path, "authorization": self.headers.get("Authorization"),
                 "range": self.headers.get("Range"), "sent": sent}
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.record(len(body))

    def authorised(self, config):
        return not config.get("gated") or self.headers.get("Authorization") == "Bearer " + TOKEN

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/api/models/"):
            return self.revision(path[len("/api/models/"):])
        if path.startswith("/blobs/"):
            return self.blob(path[len("/blobs/"):])
        parts = url.path.lstrip("/").split("/", 4)
        if len(parts) == 5 and parts[2] == "resolve":
            repo = parts[0] + "/" + parts[1]
            if not repo_dir(repo):
                return self.reply(404, b'{"error":"Repository not found"}')
            if not self.authorised(repo_config(repo)):
                return self.reply(401, b'{"error":"Access to this model is restricted"}')
            return self.reply(302, b"", headers=[("Location", "/blobs/" + repo + "/" + parts[4])])
        self.reply(404, b'{"error":"Not found"}')

    def revision(self, rest):
        try:
            repo_part, revision = rest.split("/revision/", 1)
        except ValueError:
            return self.reply(404, b'{"error":"Not found"}')
        directory = repo_dir(repo_part)
        if not directory:
            return self.reply(404, b'{"error":"Repository not found"}')
        config = repo_config(repo_part)
        if not self.authorised(config):
            return self.reply(401, b'{"error":"Access to this model is restricted"}')
        if revision not in ["main"] + config.get("revisions", []):
            return self.reply(404, b'{"error":"Revision Not Found"}')
        siblings = []
        for base, _, names in sorted(os.walk(directory)):
            for name in sorted(names):
                full = os.path.join(base, name)
                rel = os.path.relpath(full, directory)
                entry = {"rfilename": rel, "size": os.path.getsize(full)}
                if not rel.endswith(".json"):
                    entry["lfs"] = {"sha256": sha256_of(full), "size": entry["size"]}
                siblings.append(entry)
        doc = {"id": repo_part, "sha": "0" * 40, "gated": "manual" if config.get("gated") else False,
               "siblings": siblings}
        self.reply(200, json.dumps(doc).encode())

    def blob(self, rest):
        parts = rest.split("/", 2)
        if len(parts) != 3:
            return self.reply(404, b'{"error":"Not found"}')
        repo = parts[0] + "/" + parts[1]
        directory = repo_dir(repo)
        full = os.path.realpath(os.path.join(directory or "/nonexistent", parts[2]))
        if not directory or not full.startswith(os.path.realpath(directory) + os.sep) or not os.path.isfile(full):
            return self.reply(404, b'{"error":"Entry not found"}')
        config = repo_config(repo)
        size = os.path.getsize(full)
        start = 0
        ranged = self.headers.get("Range")
        if ranged and ranged.startswith("bytes=") and ranged.endswith("-"):
            start = int(ranged[len("bytes="):-1])
            if start >= size:
                return self.reply(416, b"", headers=[("Content-Range", "bytes */%d" % size)])
        self.send_response(206 if start else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size - start))
        self.send_header("Accept-Ranges", "bytes")
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.end_headers()
        limit = size
        drop = config.get("drop_after")
        if drop is not None:
            with dropped_lock:
                if full not in dropped:
                    dropped.add(full)
                    limit = min(size, start + drop)
        rate = config.get("rate")
        sent = 0
        try:
            with open(full, "rb") as f:
                f.seek(start)
                position = start
                hold = config.get("hold_after")
                release = os.path.join(ROOT, repo + ".release")
                while position < limit:
                    while hold is not None and position >= hold and not os.path.exists(release):
                        time.sleep(0.05)
                    step = 65536 if hold is None or position >= hold else min(65536, hold - position)
                    chunk = f.read(min(step, limit - position))
                    if not chunk:
                        break
                    if config.get("corrupt") and position == 0:
                        chunk = bytes([chunk[0] ^ 0xFF]) + chunk[1:]
                    self.wfile.write(chunk)
                    position += len(chunk)
                    sent += len(chunk)
                    if rate:
                        time.sleep(len(chunk) / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.record(sent)
        if limit < size:
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
