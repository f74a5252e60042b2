#!/usr/bin/env python3
"""Relays 127.0.0.1:PORT of this network namespace to 127.0.0.1:PORT inside
the test Docker engine's namespace, so a product script that runs here (a
local shell or the test sshd) reaches a container's published port the way
it would on a real server. Each connection gets its own connection inside
the engine's namespace, carrying the bytes as they come in both directions;
the relay prints "ready" once it listens.

The listener is made first, then the relay moves into the engine's
namespace: a socket stays in the namespace it was made in, so every later
connection is made inside. No process is started per connection, so a
relayed request costs about what the engine's own port publishing costs,
and the benchmarks that probe through the relay measure the product.

usage: netns_relay.py NETNS_PATH PORT
"""
import ctypes
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000

netns, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)

libc = ctypes.CDLL(None, use_errno=True)
namespace = os.open(netns, os.O_RDONLY)
if libc.setns(namespace, CLONE_NEWNET) != 0:
    sys.exit(f"netns_relay: cannot enter {netns}: {os.strerror(ctypes.get_errno())}")
os.close(namespace)
print("ready", flush=True)


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        # The other side sees the end of this direction, as with a direct
        # connection; the opposite direction goes on.
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def carry(conn):
    with conn:
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            return  # nothing listens inside yet: the client sees the connection close
        with upstream:
            back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
            back.start()
            pump(conn, upstream)
            back.join()


while True:
    conn, _ = listener.accept()
    threading.Thread(target=carry, args=(conn,), daemon=True).start()
