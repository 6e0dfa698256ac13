"""The page against clients that hold on without asking or reading, over real sockets against the
real norq and boxsim: hundreds of requests trickled in a header line at a time, and an /events
client that never reads. A normal client must still get its answer, the held connections must be
closed by the limits the README states, and the boxes must keep their rate."""
import http.client
import json
import os
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pagetest  # noqa: E402

BAUD = 230400
CHUNK = 2048  # boxsim's piece length
# The payload rate the protocol allows: each piece costs its frame and the request's.
LIMIT = BAUD / 10 * CHUNK / (CHUNK + 16.0 + 10.0)
# The server's deadline for a whole request (from the connection's start), as the README says.
REQUEST_DEADLINE = 10


def get_state(port, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", "/api/state")
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, json.loads(body)


def server_side_state(norq_port, client_port):
    """The TCP state of norq's end of a connection (from /proc/net/tcp), or None once it is gone."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.split(":")[1], 16) == norq_port and int(remote.split(":")[1], 16) == client_port:
                return int(state, 16)
    return None


ESTABLISHED = 1


class PageAgainstHeldConnections(unittest.TestCase):
    def setUp(self):
        self.line = None
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        if self.line:
            self.line.close()

    def assert_boxes_kept_their_rate(self, line, boxes):
        """Every box whole, by the boxes' own count and the log; each box's rate as a share of the
        protocol's limit is printed as a figure (a page that held the boxes up would fail them
        silent, which the records would say)."""
        self.assertEqual(line.sim.finish(120), 0, line.sim.out)
        self.assertEqual(line.norq.finish(60), 0, line.norq.err)
        sims = [json.loads(l) for l in line.sim.out.decode().splitlines() if l[:1] == "{"]
        self.assertEqual(len(sims), boxes, line.sim.out)
        for sim in sims:
            self.assertEqual(sim["bytes_served"], os.path.getsize(line.image), sim)
        records = line.records()
        self.assertEqual(len(records), boxes, records)
        for record in records:
            self.assertEqual(record["outcome"], "completed", record)
            self.assertEqual(record["bytes_served"], os.path.getsize(line.image), record)
            print("[ figure ] %s: box at %d B/s, %.1f %% of the protocol's limit at %d baud" %
                  (record["port"]["device"], record["rate"], 100.0 * record["rate"] / LIMIT, BAUD), file=sys.stderr)

    def trickle(self, socks, until):
        """Sends each open half-request a header line a second until every one is closed or the
        time is up; when each was closed, in seconds from its start."""
        open_socks = dict(socks)
        closed_at = []
        next_header = time.monotonic() + 1
        poller = select.poll()  # select() takes no descriptor past 1023
        by_fd = {s.fileno(): s for s in open_socks}
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        while open_socks and time.monotonic() < until:
            events = poller.poll(max(0.0, next_header - time.monotonic()) * 1000)
            for fd, _ in events:
                s = by_fd[fd]
                if s not in open_socks:
                    continue
                poller.unregister(fd)
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    self.fail("a half-request got an answer: %r" % data[:200])
                closed_at.append(time.monotonic() - open_socks.pop(s))
            if time.monotonic() >= next_header:
                next_header += 1
                for s in list(open_socks):
                    try:
                        s.send(b"X-Trickle: %d\r\n" % int(time.monotonic()))
                    except OSError:
                        closed_at.append(time.monotonic() - open_socks.pop(s))
        return open_socks, closed_at

    def half_requests(self, port, count):
        socks = []
        for _ in range(count):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=3)
            except OSError:
                break  # every connection the server takes is held, and its queue is full
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\n")
            s.setblocking(False)
            self.socks.append(s)
            socks.append((s, time.monotonic()))
        return socks

    def test_slow_half_requests_neither_shut_out_a_normal_client_nor_outlast_the_deadline(self):
        # Two boxes of 1 MiB (about 47 s each at 230400 baud) while clients each send a request
        # line and then a header line every second, never the blank line that ends it.
        line = self.line = pagetest.Line(2, image_size=1024 * 1024, baud=BAUD)
        line.start("--count", "1")
        line.wait_page()

        # 450 of them: a normal client is answered at once, and every one of them is closed by
        # the deadline, though none ever falls silent for long.
        socks = self.half_requests(line.http, 450)
        self.assertEqual(len(socks), 450)
        status, state = get_state(line.http, timeout=5)
        self.assertEqual(status, 200)
        self.assertEqual(len(state["ports"]), 2)
        still_open, closed_at = self.trickle(socks, time.monotonic() + REQUEST_DEADLINE + 10)
        self.assertIsNone(line.norq.p.poll(), "closed by the line's end")
        self.assertEqual(len(still_open), 0, "%d half-requests outlived the deadline" % len(still_open))
        self.assertGreaterEqual(min(closed_at), REQUEST_DEADLINE - 1)

        # Enough of them to take every connection the server allows: a normal client that tries
        # again is answered once they have been closed, within a deadline.
        socks = self.half_requests(line.http, 600)
        self.assertGreaterEqual(len(socks), 500)
        started = time.monotonic()
        served = None
        while served is None:
            self.assertLess(time.monotonic() - started, REQUEST_DEADLINE + 10, "no answer while the slots were held")
            try:
                status, _ = get_state(line.http, timeout=2)
                served = status
            except OSError:
                self.trickle(socks, time.monotonic() + 0.5)
        self.assertEqual(served, 200)
        self.assertIsNone(line.norq.p.poll(), "answered after the line's end")
        self.assert_boxes_kept_their_rate(line, 2)

    def test_an_events_client_that_never_reads_is_closed_once_it_took_nothing_for_the_idle_time(self):
        # The README's minute, shortened to 4 s through the test seam NORQ_TEST_PAGE_IDLE_SECONDS
        # (it only ever shortens it); the socket's buffers are what they are for any client.
        os.environ["NORQ_TEST_PAGE_IDLE_SECONDS"] = "4"
        try:
            line = self.line = pagetest.Line(2, image_size=1024 * 1024, baud=BAUD)
            line.start("--count", "1")
        finally:
            del os.environ["NORQ_TEST_PAGE_IDLE_SECONDS"]
        line.wait_page()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.connect(("127.0.0.1", line.http))
        self.socks.append(s)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        client_port = s.getsockname()[1]
        started = time.monotonic()

        # norq's end of the connection leaves ESTABLISHED when it closes it (FIN_WAIT or gone).
        while server_side_state(line.http, client_port) == ESTABLISHED:
            self.assertIsNone(line.norq.p.poll(), "the client that never reads was connected until the line ended")
            time.sleep(0.2)
        held = time.monotonic() - started
        self.assertIsNone(line.norq.p.poll(), "closed by the line's end, not for not reading")
        self.assertGreaterEqual(held, 4)

        # What it was sent was the stream's start; then the stream ends.
        s.settimeout(10)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        self.assertIn(b"event: state", data)
        # A reader meanwhile gets what it asks for, and the boxes kept their rate.
        status, _ = get_state(line.http, timeout=5)
        self.assertEqual(status, 200)
        self.assert_boxes_kept_their_rate(line, 2)


if __name__ == "__main__":
    unittest.main()
