"""norq --http over real sockets: the real norq serving simulated boxes over pseudo-terminals,
its /events, /api/state and /metrics read with Python's http.client and parsed (the metrics by the
Prometheus client library's own parser), and their counts checked against the boxes and the log.
Stuck, dropping and a hundred clients must change nothing for the boxes."""
import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(__file__))
import pagetest  # noqa: E402


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, path)
    resp = conn.getresponse()
    body = resp.read().decode()
    conn.close()
    return resp.status, resp.getheader("Content-Type"), body


class StreamReader(threading.Thread):
    """An /events client that reads everything until the stream ends."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.conn.request("GET", "/events")
        self.resp = self.conn.getresponse()
        self.text = ""
        self.start()

    def run(self):
        while True:
            chunk = self.resp.read1(65536) if hasattr(self.resp, "read1") else self.resp.read(1)
            if not chunk:
                break
            self.text += chunk.decode()
        self.conn.close()


def stuck_client(port):
    """Connects, asks for the stream, and never reads: its window closes at once."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
    return s


class Dropper(threading.Thread):
    """A client that reads the start of the stream and hangs up, again and again."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.drops = 0
        self.start()

    def run(self):
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                s.recv(300)
                s.close()
                self.drops += 1
            except OSError:
                pass
            self.stop.wait(0.05)


def metrics(text):
    """The samples by name and labels; the text format parsed as a monitoring system would."""
    samples = {}
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = family
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return families, samples


class PageOverTheLine(unittest.TestCase):
    def setUp(self):
        self.line = None

    def tearDown(self):
        if self.line:
            self.line.close()

    def test_events_state_and_metrics_match_the_boxes_and_the_log(self):
        # Three boxes, the second falls silent; a fourth port where no box ever speaks keeps the line
        # (and the page) up after them, until Ctrl-C.
        line = self.line = pagetest.Line(3, faults=["2:silent"], extra_ports=1)
        norq = line.start("--count", "1", "--json")
        line.wait_page()
        reader = StreamReader(line.http)
        stuck = [stuck_client(line.http) for _ in range(100)]
        dropper = Dropper(line.http)

        # The boxes are served whatever the clients do: boxsim checks every reply.
        self.assertEqual(line.sim.finish(120), 0, line.sim.out)
        sims = {j["box"]: j for j in map(json.loads, [l for l in line.sim.out.decode().splitlines() if l[:1] == "{"])}
        for box in (1, 3):
            self.assertEqual(sims[box]["bytes_served"], os.path.getsize(line.image), sims[box])
        self.assertLess(sims[2]["bytes_served"], os.path.getsize(line.image))

        end = time.monotonic() + 30
        while True:
            status, kind, body = get(line.http, "/api/state")
            state = json.loads(body)
            if state["totals"]["completed"] + state["totals"]["failed"] == 3 or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual((status, kind), (200, "application/json"))
        records = line.records()
        self.assertEqual(len(records), 3)
        by_port = {r["port"]["device"]: r for r in records}
        with open(line.image, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()

        # The whole state: every port's tile and counts, the totals, the last boxes.
        self.assertEqual([p["device"] for p in state["ports"]], line.ports)
        self.assertEqual(state["totals"]["completed"], 2)
        self.assertEqual(state["totals"]["failed"], 1)
        self.assertEqual(state["totals"]["bytes_served"], sum(r["bytes_served"] for r in records))
        self.assertEqual(state["image"]["sha256"], sha)
        for tile in state["ports"][:3]:
            record = by_port[tile["device"]]
            self.assertEqual(tile["state"], record["outcome"])
            self.assertEqual(tile["last_outcome"], record["outcome"])
            self.assertEqual(tile["last_reason"], record["reason"])
            self.assertEqual((tile["completed"], tile["failed"]), (1, 0) if record["completed"] else (0, 1))
        self.assertEqual(state["ports"][1]["last_reason"], "silent")
        self.assertEqual(state["ports"][3]["state"], "waiting")
        self.assertEqual(len(state["ports"][0]["history"]), 120)
        self.assertGreater(max(state["history"]), 0)
        self.assertEqual(sorted((b["port"], b["outcome"]) for b in state["recent"]),
                         sorted((r["port"]["device"], r["outcome"]) for r in records))
        self.assertTrue(all(b["sha256"] == sha[:12] for b in state["recent"]))

        # The metrics, as a monitoring system reads them.
        status, kind, body = get(line.http, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(kind.startswith("text/plain; version=0.0.4"), kind)
        families, samples = metrics(body)
        for name, kind_ in (("norq_boxes", "counter"), ("norq_served_bytes", "counter"),
                            ("norq_box_duration_seconds", "histogram"), ("norq_port_state", "gauge"),
                            ("norq_box_failures", "counter"), ("norq_build_info", "gauge"),
                            ("norq_image_info", "gauge"), ("norq_start_time_seconds", "gauge"),
                            ("norq_resets", "counter"), ("norq_retries", "counter"),
                            ("norq_boxes_never_came", "counter")):
            self.assertEqual(families[name].type, kind_, name)
            self.assertTrue(families[name].documentation, name)
        for device in line.ports:
            mine = [r for r in records if r["port"]["device"] == device]
            for outcome in ("completed", "failed", "interrupted"):
                self.assertEqual(samples[("norq_boxes_total", (("outcome", outcome), ("port", device)))],
                                 sum(1 for r in mine if r["outcome"] == outcome), (device, outcome))
            self.assertEqual(samples[("norq_served_bytes_total", (("port", device),))],
                             sum(r["bytes_served"] for r in mine), device)
        for outcome in ("completed", "failed"):
            mine = [r for r in records if r["outcome"] == outcome]
            self.assertEqual(samples[("norq_box_duration_seconds_count", (("outcome", outcome),))], len(mine))
            self.assertAlmostEqual(samples[("norq_box_duration_seconds_sum", (("outcome", outcome),))],
                                   sum(r["seconds"] for r in mine), places=2)
            self.assertEqual(samples[("norq_box_duration_seconds_bucket", (("le", "+Inf"), ("outcome", outcome)))],
                             len(mine))
        self.assertEqual(samples[("norq_box_failures_total", (("port", line.ports[1]), ("reason", "silent")))], 1)
        self.assertEqual(sum(v for (n, l), v in samples.items() if n == "norq_box_failures_total"), 1)
        self.assertEqual(samples[("norq_image_info", (("path", line.image), ("sha256", sha),
                                                      ("size", str(os.path.getsize(line.image)))))], 1)
        build = [dict(l) for (n, l), v in samples.items() if n == "norq_build_info"]
        self.assertEqual(len(build), 1)
        self.assertEqual(build[0]["version"], records[0]["version"])
        self.assertEqual(build[0]["station"], records[0]["station"])
        self.assertLess(abs(samples[("norq_start_time_seconds", ())] - time.time()), 600)
        # Prometheus' own checks of the exposition and its naming conventions.
        check = subprocess.run(["promtool", "check", "metrics"], input=body.encode(), capture_output=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, b"", b""))
        self.assertEqual(samples[("norq_port_state", (("port", line.ports[1]), ("state", "failed")))], 1)
        self.assertEqual(samples[("norq_port_state", (("port", line.ports[3]), ("state", "waiting")))], 1)
        self.assertEqual(sum(v for (n, l), v in samples.items() if n == "norq_port_state" and
                             dict(l)["port"] == line.ports[0]), 1)

        # Read-only, and nothing from the disk: anything but the four paths is not found.
        for method, path, code in (("GET", "/nope", 404), ("GET", "/index.html", 404), ("GET", "/../etc/passwd", 404),
                                   ("GET", "/api/state/x", 404), ("GET", "/events/", 404), ("POST", "/metrics", 405),
                                   ("DELETE", "/", 405), ("HEAD", "/", 200)):
            self.assertEqual(get(line.http, path, method)[0], code, (method, path))
        status, kind, page = get(line.http, "/")
        self.assertEqual((status, kind), (200, "text/html; charset=utf-8"))
        # Self-contained: the style and script inside, nothing fetched from elsewhere.
        self.assertIn("new EventSource(\"/events\")", page)
        self.assertNotIn("/*NORQ_", page)
        for outside in ("http://", "https://", "src=", "<link"):
            self.assertNotIn(outside, page)

        # With no box in progress Ctrl-C ends the line at once, whatever a hundred stuck clients
        # hold, and it ends as its boxes earned: one failed.
        dropper.stop.set()
        line.interrupt()
        self.assertEqual(norq.finish(20), 1, norq.err)
        reader.join(10)
        self.assertFalse(reader.is_alive())
        self.assertGreater(dropper.drops, 0)
        for s in stuck:
            s.close()

        # The stream: the whole state first, then the very objects --json wrote, each port's in the
        # same order (ports' events reach the two outputs independently of each other).
        events = pagetest.sse_events(reader.text)
        self.assertEqual(events[0][0], "state")
        json.loads(events[0][1])
        streamed = [data for name, data in events[1:] if name == "message"]
        stdout = norq.out.decode().splitlines()

        def port_of(line):
            port = json.loads(line).get("port")
            return port["device"] if isinstance(port, dict) else port

        kept = [l for l in stdout if json.loads(l)["event"] != "progress"]
        streamed_kept = [d for d in streamed if json.loads(d)["event"] != "progress"]
        for device in line.ports:
            mine = [l for l in kept if port_of(l) == device]
            streamed_mine = [d for d in streamed_kept if port_of(d) == device]
            if device != line.ports[3]:  # the idle port may have said all before the stream began
                self.assertTrue(streamed_mine, device)
            self.assertEqual(streamed_mine, mine[len(mine) - len(streamed_mine):], device)
        self.assertEqual(sorted(json.dumps(json.loads(d), sort_keys=True) for d in streamed_kept
                                if json.loads(d)["event"] == "box"),
                         sorted(json.dumps(r, sort_keys=True) for r in records))
        self.assertEqual(streamed[-1], stdout[-1])
        self.assertEqual(json.loads(streamed[-1])["event"], "end")
        progress = [d for d in streamed if json.loads(d)["event"] == "progress"]
        self.assertTrue(set(progress) <= set(stdout))
        self.assertGreater(len(progress), 10)

    def test_a_port_in_use_ends_norq_before_any_box(self):
        line = self.line = pagetest.Line(1)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", line.http))
            taken.listen(1)
            norq = line.start("--count", "1")
            self.assertEqual(norq.finish(20), 2, norq.err)
        self.assertEqual(norq.err.decode(),
                         "norq: cannot serve the page on 127.0.0.1:%d: the port is already in use (by another norq?); "
                         "pick another with --http\n" % line.http)
        self.assertFalse(os.path.exists(line.log))
        # The box never heard a wake-up burst: it is still waiting for one.
        line.sim.pump(0.5)
        self.assertIsNone(line.sim.p.poll())
        self.assertNotIn(b"{", line.sim.out)

    def test_a_missing_http_library_ends_norq_before_any_box(self):
        # A machine without the page's library still runs every line without --http; with it,
        # norq says what is missing and which package brings it, and serves no box half-watched.
        line = self.line = pagetest.Line(1)
        env = line.env()
        env["NORQ_TEST_HTTP_LIBRARY"] = "libnorq-no-such-http.so.0"
        norq = pagetest.Proc([pagetest.NORQ, "-p", line.ports[0], "--http", str(line.http), "--log", line.log,
                              "--count", "1", line.image], env=env)
        self.assertEqual(norq.finish(20), 2, norq.err)
        err = norq.err.decode()
        self.assertTrue(err.startswith("norq: cannot serve the page: the HTTP library libnorq-no-such-http.so.0 "
                                       "cannot be loaded ("), err)
        self.assertTrue(err.endswith("); install the package libmicrohttpd12\n"), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertFalse(os.path.exists(line.log))
        line.sim.pump(0.5)
        self.assertIsNone(line.sim.p.poll())
        self.assertNotIn(b"{", line.sim.out)

    def test_a_silent_box_is_stalled_in_the_state_and_the_metrics_until_the_watchdog_ends_it(self):
        line = self.line = pagetest.Line(1, faults=["1:silent"])
        norq = line.start("--count", "1", "--json")
        line.wait_page()
        norq.wait_for(lambda p: b'"state":"stalled"' in p.out, 30, "the stall mark")
        # The page takes the event on a thread of its own: read it once it has, while the
        # watchdog still waits (the box's record is not out yet).
        end = time.monotonic() + 10
        while True:
            state = json.loads(get(line.http, "/api/state")[2])
            if state["ports"][0]["state"] != "serving" or time.monotonic() > end:
                break
            time.sleep(0.05)
        _, samples = metrics(get(line.http, "/metrics")[2])
        norq.pump(0)
        box_out = b'"event":"box"' in norq.out
        port = state["ports"][0]
        self.assertEqual(port["state"], "stalled", port)
        # No rate while stalled: how long it has been, instead.
        self.assertIsNone(port["rate"], port)
        self.assertIsNone(port["seconds_left"], port)
        self.assertGreater(port["stalled_seconds"], 0, port)
        self.assertGreater(port["percent"], 0, port)
        device = line.ports[0]
        self.assertEqual(samples[("norq_port_state", (("port", device), ("state", "stalled")))], 1)
        self.assertEqual(samples[("norq_port_state", (("port", device), ("state", "serving")))], 0)
        self.assertFalse(box_out, norq.out)
        self.assertEqual(norq.finish(60), 1, norq.err)
        records = line.records()
        self.assertEqual([(r["outcome"], r["reason"]) for r in records], [("failed", "silent")])

    def test_hostile_port_names_are_escaped_in_the_metrics_and_the_state(self):
        # A port's name is whatever the file system allows: a byte that is not UTF-8, a terminal's
        # title sequence, a newline. Each must come out as a label value a scraper accepts and a
        # JSON string, still telling the ports apart.
        line = self.line = pagetest.Line(3, extra_ports=1)
        names = [b"box\xff", b"box\x1b]0;T\x07", b"box\nnext", b"idle\xfe"]
        links = []
        for name, target in zip(names, line.ports):
            link = os.path.join(os.fsencode(line.dir.name), name)
            os.symlink(os.fsencode(target), link)
            links.append(os.fsdecode(link))
        line.ports = links
        norq = line.start("--count", "1", "--json")
        line.wait_page()
        self.assertEqual(line.sim.finish(120), 0, line.sim.out)
        # The idle port keeps the page up; wait until the three boxes are counted.
        end = time.monotonic() + 30
        while True:
            status, kind, body = get(line.http, "/api/state")
            state = json.loads(body)
            if state["totals"]["completed"] == 3 or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual(state["totals"]["completed"], 3, state)
        devices = [p["device"] for p in state["ports"]]
        self.assertEqual(len(set(devices)), 4, devices)
        for device in devices:  # what was not UTF-8 is spelled out, not passed on as lone surrogates
            self.assertFalse(any(0xD800 <= ord(c) <= 0xDFFF for c in device), repr(device))

        status, _, body = get(line.http, "/metrics")  # get() decodes as strict UTF-8
        self.assertEqual(status, 200)
        _, samples = metrics(body)
        labels = {dict(l)["port"] for (n, l), v in samples.items() if n == "norq_port_state"}
        # In a label a control character is spelled out as well: a terminal running curl
        # /metrics would obey it.
        def spelled(text):
            out = ""
            for c in text:
                if ord(c) < 0x20 or ord(c) == 0x7F:
                    out += "\\x%02X" % ord(c)
                elif 0x80 <= ord(c) <= 0x9F:
                    out += "".join("\\x%02X" % b for b in c.encode())
                else:
                    out += c
            return out
        self.assertEqual(labels, {spelled(d) for d in devices})
        for label in labels:
            self.assertFalse(any(ord(c) < 0x20 for c in label), repr(label))
        self.assertEqual(sum(v for (n, l), v in samples.items()
                             if n == "norq_boxes_total" and dict(l)["outcome"] == "completed"), 3)
        check = subprocess.run(["promtool", "check", "metrics"], input=body.encode(), capture_output=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, b"", b""))

        line.interrupt()
        self.assertEqual(norq.finish(60), 0, norq.err)
        self.assertEqual(sorted(r["outcome"] for r in line.records()), ["completed"] * 3)

    def test_an_address_beyond_loopback_is_told_once(self):
        line = self.line = pagetest.Line(1, extra_ports=0)
        norq = line.start("--repeat", address="0.0.0.0:%d" % line.http)
        warning = b"the page on 0.0.0.0:%d can be read by anyone on that network" % line.http
        norq.wait_for(lambda p: warning in p.err, 20, "the warning")
        self.assertEqual(get(line.http, "/api/state")[0], 200)
        norq.p.send_signal(signal.SIGTERM)
        self.assertEqual(norq.finish(20), 143, norq.err)
        self.assertEqual(norq.err.count(warning), 1)


if __name__ == "__main__":
    unittest.main()
