"""A floor of two stations watched as a plant would: the real norq serving simulated boxes on two
lines, each with its page on a loopback port, and a real Prometheus server (Debian's) scraping
both with the shipped rules. PromQL over both must give the completed and failed boxes the two
logs hold, the failures by reason, and every query of the shipped dashboard must return data."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "page"))
import pagetest  # noqa: E402

MONITORING = os.environ.get("NORQ_MONITORING", os.path.join(os.path.dirname(__file__), "..", "..", "dist", "monitoring"))


def query(port, promql):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": promql}))
    with urllib.request.urlopen(url, timeout=10) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def value(port, promql):
    result = query(port, promql)
    return float(result[0]["value"][1]) if result else None


def dashboard_queries():
    with open(os.path.join(MONITORING, "norq-dashboard.json")) as f:
        dash = json.load(f)
    exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
    for var in dash["templating"]["list"]:
        if var["type"] == "query":
            exprs.append(re.sub(r"^label_values\((.*), *\w+\)$", r"\1", var["definition"]))
    # What Grafana puts in for its variables: every station and port, its own rate interval.
    return [e.replace("$instance", ".*").replace("$port", ".*").replace("$__rate_interval", "1m") for e in exprs]


class FloorOfTwoLines(unittest.TestCase):
    def test_prometheus_reads_the_floor_as_the_logs_tell_it(self):
        # Station A: three boxes, the second falls silent. Station B: two boxes, both load. An idle
        # port on each keeps the line, and its page, up once the boxes are done.
        lines = [pagetest.Line(3, faults=["2:silent"], image_size=16 * 1024, extra_ports=1),
                 pagetest.Line(2, image_size=16 * 1024, extra_ports=1)]
        work = tempfile.TemporaryDirectory(prefix="norq-floor-")
        prometheus = None
        try:
            for i, line in enumerate(lines):
                line.start("--count", "1", "--station", "station-%s" % "ab"[i])
                line.wait_page()
            # Every box has ended: the logs hold what Prometheus must find.
            for line, boxes in zip(lines, (3, 2)):
                end = time.monotonic() + 60
                while len(line.records()) < boxes:
                    self.assertLess(time.monotonic(), end, line.norq.err)
                    line.norq.pump(0.2)
            records = [r for line in lines for r in line.records()]
            completed = sum(r["outcome"] == "completed" for r in records)
            failed = sum(r["outcome"] == "failed" for r in records)
            reasons = {}
            for r in records:
                if r["outcome"] == "failed":
                    reasons[r["reason"]] = reasons.get(r["reason"], 0) + 1

            port = pagetest.free_port()
            config = os.path.join(work.name, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "rule_files:\n  - %s\n"
                        "scrape_configs:\n  - job_name: norq\n    static_configs:\n      - targets: [%s]\n" %
                        (os.path.join(MONITORING, "norq-rules.yml"),
                         ", ".join("'127.0.0.1:%d'" % line.http for line in lines)))
            prometheus = subprocess.Popen(
                ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work.name, "data"),
                 "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # Both stations scraped, their counts in: waited for by asking, within bounds.
            end = time.monotonic() + 90
            while True:
                try:
                    total = value(port, 'sum(norq_boxes_total{outcome=~"completed|failed"})')
                    up = value(port, 'sum(up{job="norq"})')
                except OSError:
                    total = up = None
                if (total, up) == (completed + failed, 2) or time.monotonic() > end:
                    break
                if prometheus.poll() is not None:
                    self.fail("prometheus ended: " + prometheus.stderr.read().decode())
                time.sleep(0.2)

            answers = {}
            for promql in ('sum(norq_boxes_total{outcome="completed"})', 'sum(norq_boxes_total{outcome="failed"})',
                           "sum by (reason) (norq_box_failures_total)",
                           "sum by (station) (norq_build_info)"):
                answers[promql] = {json.dumps(s["metric"], sort_keys=True): s["value"][1] for s in query(port, promql)}
            print(json.dumps(answers, indent=1))
            self.assertEqual(value(port, 'sum(norq_boxes_total{outcome="completed"})'), completed)
            self.assertEqual(value(port, 'sum(norq_boxes_total{outcome="failed"})'), failed)
            # The silent box failed at least: the reasons have something to show.
            self.assertGreaterEqual(failed, 1, records)
            self.assertGreaterEqual(completed, 1, records)
            # Every reason has its series from the start; those no box failed for read 0.
            by_reason = {s["metric"]["reason"]: float(s["value"][1])
                         for s in query(port, "sum by (reason) (norq_box_failures_total)")}
            self.assertEqual({k: v for k, v in by_reason.items() if v}, {k: float(v) for k, v in reasons.items()})
            self.assertIn("no-box", by_reason)
            self.assertEqual(sorted(s["metric"]["station"] for s in query(port, "norq_build_info")),
                             ["station-a", "station-b"])
            # The recording rules have run over both stations.
            end = time.monotonic() + 30
            while not query(port, "instance:norq_boxes_completed:rate1h") and time.monotonic() < end:
                time.sleep(0.2)
            # Every query of the dashboard answers: an increase() over a series needs two of its
            # scrapes, and each station is scraped at its own moment, so this too is waited for.
            end = time.monotonic() + 30
            while True:
                # The failure ratio is over the boxes that ended while scraped: here they all
                # ended before Prometheus began, and it rightly has nothing (a real shift's test
                # reads it while boxes end).
                empty = [e for e in dashboard_queries() if not query(port, e) and "failure_ratio" not in e]
                if not empty or time.monotonic() > end:
                    break
                time.sleep(0.5)
            self.assertEqual(empty, [])
        finally:
            if prometheus:
                pagetest.stop(prometheus)
                prometheus.stderr.close()
            for line in lines:
                line.close()
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
