#!/usr/bin/env python3
"""Relays 127.0.0.1:PORT of this network namespace to 127.0.0.1:PORT inside
the test Docker engine's namespace, so a product script that runs here (a
local shell or the test sshd) reaches a container's published port the way
it would on a real server. Each connection gets its own `nsenter ... nc`
carrying the bytes as they come; the relay prints "ready" once it listens.

usage: netns_relay.py NETNS_PATH PORT
"""
import socket
import subprocess
import sys
import threading

netns, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
print("ready", flush=True)


def carry(conn):
    with conn:
        child = subprocess.Popen(["nsenter", f"--net={netns}", "busybox", "nc", "127.0.0.1", str(port)],
                                 stdin=conn.fileno(), stdout=conn.fileno(), stderr=subprocess.DEVNULL)
        child.wait()


while True:
    conn, _ = listener.accept()
    threading.Thread(target=carry, args=(conn,), daemon=True).start()
