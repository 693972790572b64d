"""Helpers of bench/hostile_probe.sh: hostile modules and clients, all on loopback.

  hostile.py watch PID OUT
      samples the descriptors of PID (/proc/PID/fd) every 20 ms and keeps their peak in OUT.
  hostile.py module HOST PORT HITS [--check ANSWER] [--metrics ANSWER] [--other ANSWER]
      a module whose /api/health-check, /api/v1/metrics and any other path give ANSWER
      (default status:200 for the first two, status:404 for the others):
        status:CODE            that status with a short JSON body ({"cpu":1,"memory":1} for 200)
        redirect:URL           302 to URL
        stream:BYTES:CHAR      200 with a body of BYTES times CHAR, written as the reader takes it
      keeps the requests it got per path in HITS (JSON), rewritten every 100 ms.
  hostile.py silent HOST PORT COUNT READY
      opens COUNT connections that never send a byte; writes how many connected to READY once
      every connect has ended (10 s at most), then holds them until it is stopped.
  hostile.py bodies HOST PORT COUNT LENGTH SEND READY
      COUNT connections each post headers announcing LENGTH body bytes and send SEND of them;
      writes the bytes sent to READY when all are sent (or after 60 s), then holds them.
  hostile.py slow HOST PORT COUNT PATH RCVBUF READY
      COUNT connections with a receive buffer of RCVBUF bytes ask for PATH and read nothing;
      writes READY once the requests are sent, then holds them.
  hostile.py register HOST PORT PREFIX COUNT FIELD_BYTES BACK_URL CONNECTIONS
      registers PREFIX-1 ... PREFIX-COUNT (heartbeat interval one hour) with BACK_URL; with
      FIELD_BYTES > 0 the name, display name, front URL and version each get that many more
      characters. Requests are pipelined on CONNECTIONS connections. Prints
      "<answers 200> <answers> <seconds>".
  hostile.py deregister HOST PORT FIRST_ID COUNT CONNECTIONS
      deregisters the identifiers FIRST_ID ... FIRST_ID+COUNT-1, pipelined; prints as register.
Every holding command runs until it gets SIGTERM.
"""

import asyncio
import json
import os
import selectors
import signal
import socket
import sys
import time


def write_file(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def hold_forever():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        time.sleep(3600)


def watch(pid, out):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    fd_dir = f"/proc/{pid}/fd"
    peak = -1
    while True:
        try:
            count = len(os.listdir(fd_dir))
        except FileNotFoundError:
            return
        if count > peak:
            peak = count
            write_file(out, str(peak))
        time.sleep(0.02)


def module(host, port, hits_file, answers):
    hits = {}

    def head(status, reason, length, extra=""):
        return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {length}\r\n{extra}\r\n").encode()

    async def answer(path, writer):
        kind, _, rest = answers.get(path, answers["other"]).partition(":")
        if kind == "redirect":
            writer.write(head(302, "Found", 0, f"Location: {rest}\r\n"))
        elif kind == "stream":
            size, char = rest.split(":", 1)
            size = int(size)
            writer.write(head(200, "OK", size))
            chunk = (char * 65536).encode()
            while size > 0:
                part = chunk[:min(size, len(chunk))]
                writer.write(part)
                size -= len(part)
                await writer.drain()
        else:
            code = int(rest)
            body = b'{"cpu":1,"memory":1}' if code == 200 else b'{"error":"hostile"}'
            writer.write(head(code, "OK" if code == 200 else "Hostile", len(body)) + body)
        await writer.drain()

    async def serve(reader, writer):
        try:
            while True:
                request = await reader.readuntil(b"\r\n\r\n")
                target = request.split(b" ", 2)[1].decode("latin-1")
                path = target.split("?", 1)[0]
                hits[path] = hits.get(path, 0) + 1
                await answer(path, writer)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError,
                asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def publish():
        while True:
            write_file(hits_file, json.dumps(hits))
            await asyncio.sleep(0.1)

    async def main():
        server = await asyncio.start_server(serve, host, port, backlog=4096)
        loop = asyncio.get_running_loop()
        stop = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
        publisher = asyncio.create_task(publish())
        async with server:
            await stop
        publisher.cancel()
        write_file(hits_file, json.dumps(hits))

    asyncio.run(main())


def connect_all(host, port, count, rcvbuf=None, timeout=10.0):
    """Non-blocking connects; returns the sockets that connected."""
    selector = selectors.DefaultSelector()
    pending = []
    for _ in range(count):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        s.connect_ex((host, port))
        selector.register(s, selectors.EVENT_WRITE)
        pending.append(s)
    connected = []
    deadline = time.monotonic() + timeout
    left = len(pending)
    while left and time.monotonic() < deadline:
        for key, _ in selector.select(0.2):
            selector.unregister(key.fileobj)
            left -= 1
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(key.fileobj)
            else:
                key.fileobj.close()
    return connected


def silent(host, port, count, ready):
    held = connect_all(host, port, count)
    write_file(ready, str(len(held)))
    hold_forever()


def send_all(sockets, payloads, timeout):
    """Sends each socket its payload, all at once; returns the bytes sent."""
    selector = selectors.DefaultSelector()
    views = {}
    for s, payload in zip(sockets, payloads):
        views[s] = memoryview(payload)
        selector.register(s, selectors.EVENT_WRITE)
    sent = 0
    deadline = time.monotonic() + timeout
    while views and time.monotonic() < deadline:
        for key, _ in selector.select(0.2):
            s = key.fileobj
            try:
                n = s.send(views[s][:1 << 20])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                n = 0
                views[s] = views[s][:0]
            sent += n
            views[s] = views[s][n:]
            if not len(views[s]):
                selector.unregister(s)
                del views[s]
    return sent


def bodies(host, port, count, length, send, ready):
    held = connect_all(host, port, count)
    head = (f"POST /api/module/v1/discovery HTTP/1.1\r\nHost: {host}:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()
    payload = head + b"{" + b" " * (send - 1)
    sent = send_all(held, [payload] * len(held), 60.0)
    write_file(ready, f"{len(held)} {sent - len(head) * len(held)}")
    hold_forever()


def slow(host, port, count, path, rcvbuf, ready):
    held = connect_all(host, port, count, rcvbuf=rcvbuf)
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    send_all(held, [request] * len(held), 10.0)
    write_file(ready, str(len(held)))
    hold_forever()


def count_from(data, pattern, old):
    """Occurrences of pattern in data that end after its first old bytes."""
    count, at = 0, max(0, old - len(pattern) + 1)
    while (at := data.find(pattern, at)) >= 0:
        count += 1
        at += 1
    return count


def pipeline(host, port, requests, connections):
    """Sends the requests over the connections, each connection's share back to back without
    waiting for answers, and counts the answers by their status lines."""
    import threading

    shares = [requests[n::connections] for n in range(connections)]
    results = []

    def run(share):
        if not share:
            return
        s = socket.create_connection((host, port))

        def send():
            for n in range(0, len(share), 256):
                s.sendall(b"".join(share[n:n + 256]))

        writer = threading.Thread(target=send)
        writer.start()
        answers = ok = 0
        tail = b""
        while answers < len(share):
            data = s.recv(1 << 20)
            if not data:
                break
            data = tail + data
            # Status lines that end in the bytes kept from the last round were counted then.
            answers += count_from(data, b"HTTP/1.1 ", len(tail))
            ok += count_from(data, b"HTTP/1.1 200 ", len(tail))
            tail = data[-12:]
        writer.join()
        s.close()
        results.append((ok, answers))

    started = time.monotonic()
    threads = [threading.Thread(target=run, args=(share,)) for share in shares]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - started
    print(sum(r[0] for r in results), sum(r[1] for r in results), f"{seconds:.1f}")


def register(host, port, prefix, count, field_bytes, back_url, connections):
    requests = []
    for n in range(1, count + 1):
        pad = lambda c: c * field_bytes
        body = json.dumps({
            "name": f"{prefix}-{n}" + (f"-{pad('n')}" if field_bytes else ""),
            "display_name": f"{prefix} {n}{pad('d')}",
            "front_url": f"http://127.0.0.1:1/{pad('f')}" if field_bytes else "",
            "back_url": back_url,
            "version": f"1.0.0{pad('v')}",
            "type": "core",
            "heartbeat_interval": 3600,
        }).encode()
        requests.append(b"POST /api/module/v1/discovery HTTP/1.1\r\nHost: %s:%d\r\n"
                        b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                        % (host.encode(), port, len(body), body))
    pipeline(host, port, requests, connections)


def deregister(host, port, first_id, count, connections):
    requests = [b"DELETE /api/module/v1/discovery/%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                % (n, host.encode(), port) for n in range(first_id, first_id + count)]
    pipeline(host, port, requests, connections)


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "watch":
        watch(int(args[0]), args[1])
    elif command == "module":
        host, port, hits = args[0], int(args[1]), args[2]
        answers = {"/api/health-check": "status:200", "/api/v1/metrics": "status:200",
                   "other": "status:404"}
        paths = {"--check": "/api/health-check", "--metrics": "/api/v1/metrics", "--other": "other"}
        rest = args[3:]
        for option, value in zip(rest[::2], rest[1::2]):
            answers[paths[option]] = value
        module(host, port, hits, answers)
    elif command == "silent":
        silent(args[0], int(args[1]), int(args[2]), args[3])
    elif command == "bodies":
        bodies(args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4]), args[5])
    elif command == "slow":
        slow(args[0], int(args[1]), int(args[2]), args[3], int(args[4]), args[5])
    elif command == "register":
        register(args[0], int(args[1]), args[2], int(args[3]), int(args[4]), args[5], int(args[6]))
    elif command == "deregister":
        deregister(args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4]))
    else:
        sys.exit(f"hostile.py: unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
