#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 for the resume benchmark: forwards each client
connection to UPSTREAM_PORT and, with CUT_BYTES > 0, closes both sides once
that many response bytes went through the connection. On SIGTERM it writes
the response bytes forwarded in total to COUNT_FILE.

Usage: cutting_proxy.py LISTEN_PORT UPSTREAM_PORT CUT_BYTES COUNT_FILE"""
import signal
import socket
import sys
import threading

listen_port, upstream_port, cut_bytes = (int(a) for a in sys.argv[1:4])
count_file = sys.argv[4]
forwarded = 0
lock = threading.Lock()


def pump_requests(client, upstream):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
    except OSError:
        pass


def serve(client):
    global forwarded
    upstream = socket.create_connection(("127.0.0.1", upstream_port))
    threading.Thread(target=pump_requests, args=(client, upstream), daemon=True).start()
    sent = 0
    try:
        while True:
            want = 1 << 20
            if cut_bytes > 0:
                want = min(want, cut_bytes - sent)
            data = upstream.recv(want)
            if not data:
                break
            client.sendall(data)
            sent += len(data)
            with lock:
                forwarded += len(data)
            if cut_bytes > 0 and sent >= cut_bytes:
                break
    except OSError:
        pass
    for s in (client, upstream):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def stop(*_):
    with open(count_file, "w") as f:
        f.write(f"{forwarded}\n")
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
