#!/usr/bin/env python3
"""A slow road from a test engine to the test image registry.

Listens on 127.0.0.1:LISTEN_PORT inside the network namespace NETNS_PATH
(where a test engine runs, so its pulls reach "127.0.0.1:LISTEN_PORT") and
carries each connection to 127.0.0.1:UPSTREAM_PORT in this process's own
namespace, where the registry listens. Bytes from the registry to the
engine are held to RATE bytes a second per connection, so a pull of a few
tens of MB lasts long enough to watch; bytes towards the registry (pushes)
pass at full speed. Prints "ready" once it listens.

The listener is made inside the engine's namespace and the thread then
returns to its own, so every upstream connection is made here.

usage: throttle_relay.py NETNS_PATH LISTEN_PORT UPSTREAM_PORT RATE
"""
import ctypes
import os
import socket
import sys
import threading
import time

CLONE_NEWNET = 0x40000000

netns, listen_port, upstream_port, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

libc = ctypes.CDLL(None, use_errno=True)


def enter(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            sys.exit(f"throttle_relay: cannot enter {path}: {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)


home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
enter(netns)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(32)
if libc.setns(home, CLONE_NEWNET) != 0:
    sys.exit(f"throttle_relay: cannot return home: {os.strerror(ctypes.get_errno())}")
os.close(home)
print("ready", flush=True)

CHUNK = 16384


def pump(source, target, limit):
    started = time.monotonic()
    sent = 0
    try:
        while True:
            data = source.recv(CHUNK)
            if not data:
                break
            target.sendall(data)
            sent += len(data)
            if limit:
                # Sleep until the bytes sent so far fit the rate.
                ahead = sent / limit - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def carry(conn):
    with conn:
        try:
            upstream = socket.create_connection(("127.0.0.1", upstream_port))
        except OSError:
            return
        with upstream:
            up = threading.Thread(target=pump, args=(conn, upstream, 0), daemon=True)
            up.start()
            pump(upstream, conn, rate)
            up.join()


while True:
    conn, _ = listener.accept()
    threading.Thread(target=carry, args=(conn,), daemon=True).start()
