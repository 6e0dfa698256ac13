"""A short shift watched as a plant would: the real norq serving three simulated boxes twice each
(two of them fall silent on their first run, stall and fail, and load on their second), one real
Prometheus server (Debian's) scraping its page every second with the shipped rules loaded. While
the line runs, every rule and every query of the shipped dashboard (its variables filled in as
Grafana fills them) is evaluated through the HTTP API and must answer; each alert answers as the
shift calls for. After the line has ended in order the rules must tell a normal end: no station
down, the failure ratio alert resolved, the stall still told, and the counts those of the log."""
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
STATION = "bench-shift"


def api(port, path, **params):
    url = "http://127.0.0.1:%d/api/v1/%s?%s" % (port, path, urllib.parse.urlencode(params))
    with urllib.request.urlopen(url, timeout=10) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    return answer["data"]


def query(port, promql):
    return api(port, "query", query=promql)["result"]


def total(port, promql):
    result = query(port, promql)
    return sum(float(s["value"][1]) for s in result) if result else None


def dashboard_queries():
    """Every panel's queries and the variables' own, as Grafana sends them: every station and port."""
    with open(os.path.join(MONITORING, "norq-dashboard.json")) as f:
        dash = json.load(f)
    queries = [(p["title"], t.get("legendFormat", ""), t["expr"]) for p in dash["panels"] for t in p.get("targets", [])]
    for var in dash["templating"]["list"]:
        if var["type"] == "query":
            queries.append(("variable " + var["name"], "", re.sub(r"^label_values\((.*), *\w+\)$", r"\1", var["definition"])))
    fill = lambda e: e.replace("$instance", ".*").replace("$port", ".*").replace("$__rate_interval", "1m")
    return [(title, legend, fill(expr)) for title, legend, expr in queries]


def rules(port):
    """Every rule Prometheus loaded: (name, kind, expression)."""
    return [(r["name"], r["type"], r["query"]) for g in api(port, "rules")["groups"] for r in g["rules"]]


def wait(what, predicate, timeout, prometheus):
    end = time.monotonic() + timeout
    while True:
        try:
            if predicate():
                return
        except OSError:
            pass
        if prometheus.poll() is not None:
            raise AssertionError("prometheus ended: " + prometheus.stderr.read().decode())
        if time.monotonic() > end:
            raise AssertionError("waited in vain for " + what)
        time.sleep(0.25)


def values(port, promql):
    return {json.dumps({k: v for k, v in s["metric"].items() if k not in ("job", "__name__")}, sort_keys=True):
            s["value"][1] for s in query(port, promql)}


class ShiftUnderPrometheus(unittest.TestCase):
    # During the shift: the two silent boxes stalled and failed (2 of at most 6 boxes: above a
    # fifth); nobody crashed, no port failed three times, the station has not idled half an hour.
    DURING = {"NorqStationDown": False, "NorqStationIdle": False, "NorqFailureRatioHigh": True,
              "NorqPortFailingBoxAfterBox": False, "NorqPortStalled": True}
    # After a normal end: no station down, the failure ratio resolved; the stall is still told.
    AFTER = {"NorqStationDown": False, "NorqStationIdle": False, "NorqFailureRatioHigh": False,
             "NorqPortFailingBoxAfterBox": False, "NorqPortStalled": True}

    def test_every_rule_and_dashboard_query_answers_during_and_after_a_shift(self):
        line = pagetest.Line(3, faults=["1:silent", "2:silent"], image_size=256 * 1024,
                             sim_args=["--runs", "2", "--first-run-faults"])
        work = tempfile.TemporaryDirectory(prefix="norq-shift-")
        prometheus = None
        try:
            port = pagetest.free_port()
            config = os.path.join(work.name, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "rule_files:\n  - %s\n"
                        "scrape_configs:\n  - job_name: norq\n    static_configs:\n      - targets: ['127.0.0.1:%d']\n" %
                        (os.path.join(MONITORING, "norq-rules.yml"), line.http))
            prometheus = subprocess.Popen(
                ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work.name, "data"),
                 "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait("prometheus", lambda: len(rules(port)) > 0, 60, prometheus)
            norq = line.start("--count", "2", "--station", STATION)
            line.wait_page()

            # During: the stalls and the failures scraped, and the line not yet gone.
            def failures_in():
                norq.pump(0)
                return (total(port, "norq_port_stalls_total") or 0) >= 2 and \
                    (total(port, 'norq_boxes_total{outcome="failed"}') or 0) >= 2 and \
                    query(port, "instance:norq_failure_ratio:rate30m") and \
                    query(port, 'histogram_quantile(0.5, sum by (instance, outcome, le) '
                                '(rate(norq_box_duration_seconds_bucket[1m])))')
            wait("the failures scraped", failures_in, 120, prometheus)
            self.assertIsNone(norq.p.poll(), "the line ended before the rules could be read while it ran")
            during_rules = {name: (kind, expr, query(port, expr)) for name, kind, expr in rules(port)}
            during_dash = [(title, legend, expr, query(port, expr)) for title, legend, expr in dashboard_queries()]
            still_running = norq.p.poll() is None
            records_during = line.records()

            self.assertEqual(norq.finish(120), 1, norq.err)  # two boxes failed
            records = line.records()
            # After: the end scraped as up 0, the rules evaluated over it.
            wait("the end in order", lambda: query(port, "instance:norq_line_ended_in_order"), 60, prometheus)
            time.sleep(2)  # two more evaluations of every group over the end
            after_rules = {name: (kind, expr, query(port, expr)) for name, kind, expr in rules(port)}
            after_dash = [(title, legend, expr, query(port, expr)) for title, legend, expr in dashboard_queries()]
            counts_after = {
                "completed": total(port, 'last_over_time(norq_boxes_total{outcome="completed"}[10m])'),
                "failed": total(port, 'last_over_time(norq_boxes_total{outcome="failed"}[10m])'),
                "interrupted": total(port, 'last_over_time(norq_boxes_total{outcome="interrupted"}[10m])'),
                "by_reason": values(port, "sum by (reason) (last_over_time(norq_box_failures_total[10m]))"),
                "stalls": total(port, "last_over_time(norq_port_stalls_total[10m])"),
                "ending": total(port, "last_over_time(norq_line_ending[10m])"),
                "up": total(port, "up"),
            }
            alerts = api(port, "alerts")["alerts"]
        finally:
            if prometheus:
                pagetest.stop(prometheus)
                prometheus.stderr.close()
            line.close()
            work.cleanup()

        # What a closing note's table is made of: every rule and query, during and after.
        def shown(result):
            return [(s["metric"], s["value"][1]) for s in result]
        print(json.dumps({"records_during": len(records_during), "records": records and [
            {"port": r["port"]["device"], **{k: r.get(k) for k in ("box", "outcome", "reason", "seconds")}} for r in records],
            "rules": {n: {"during": shown(during_rules[n][2]), "after": shown(after_rules[n][2])} for n in during_rules},
            "dashboard": [{"panel": t, "legend": l, "expr": e, "during": shown(d), "after": shown(a)}
                          for (t, l, e, d), (_, _, _, a) in zip(during_dash, after_dash)],
            "counts_after": counts_after, "alerts_after": alerts}, indent=1), file=sys.stderr)

        self.assertTrue(still_running)
        # The log: six boxes, the two silent first runs failed, everything else loaded.
        self.assertEqual(len(records), 6, records)
        failed = [r for r in records if r["outcome"] == "failed"]
        self.assertEqual(sorted(r["reason"] for r in failed), ["silent", "silent"], records)
        self.assertEqual(sum(r["outcome"] == "completed" for r in records), 4, records)

        # Every recording rule answers while the line runs, but the end in order, which only
        # exists once the line has gone; each answer carries the station's name.
        for name, (kind, expr, result) in during_rules.items():
            if kind != "recording":
                continue
            if name == "instance:norq_line_ended_in_order":
                self.assertEqual(result, [], name)
                continue
            self.assertTrue(result, "%s: %s answered nothing" % (name, expr))
            if name.startswith("instance:"):
                self.assertEqual({s["metric"].get("station") for s in result}, {STATION}, name)
        # Each alert's expression answers as the shift calls for, during and after; a firing one
        # names the station.
        for name, expected in self.DURING.items():
            kind, expr, result = during_rules[name]
            self.assertEqual(bool(result), expected, "%s during the shift: %s" % (name, result))
            for s in result:
                self.assertEqual(s["metric"].get("station"), STATION, name)
        for name, expected in self.AFTER.items():
            kind, expr, result = after_rules[name]
            self.assertEqual(bool(result), expected, "%s after the shift: %s" % (name, result))
        # The stall alert names the two ports whose boxes stalled.
        self.assertLessEqual({r["port"]["device"] for r in failed},
                             {s["metric"]["port"] for s in during_rules["NorqPortStalled"][2]})
        self.assertEqual(float(after_rules["instance:norq_line_ended_in_order"][2][0]["value"][1]), 1)
        # The recorded failures by reason hold the first failures of each port (their series were
        # there at 0 before them).
        by_reason = {s["metric"]["reason"]: float(s["value"][1]) for s in after_rules["job:norq_box_failures:increase1h"][2]}
        self.assertAlmostEqual(by_reason.pop("silent"), 2, delta=0.2)
        self.assertTrue(all(v == 0 for v in by_reason.values()), by_reason)
        # Every query of the dashboard answers while the line runs; each legend that names a
        # series names the station, and a legend's labels are all in the answer.
        for title, legend, expr, result in during_dash:
            self.assertTrue(result, "%s: %s answered nothing" % (title, expr))
            for label in re.findall(r"\{\{(\w+)\}\}", legend):
                for s in result:
                    self.assertIn(label, s["metric"], "%s: %s" % (title, legend))
            if "{{" in legend and "{{reason}}" not in legend:
                self.assertIn("{{station}}", legend, title)
        # The counts Prometheus holds at the end are the log's: the line waited for the scrape
        # after its end, so its last boxes and its end in order were seen.
        self.assertEqual(counts_after["completed"], 4)
        self.assertEqual(counts_after["failed"], 2)
        self.assertEqual(counts_after["interrupted"], 0)
        self.assertEqual(float(json.loads(json.dumps(counts_after["by_reason"]))['{"reason": "silent"}']), 2)
        self.assertGreaterEqual(counts_after["stalls"], 2)  # a healthy box on a busy machine may pause too
        self.assertEqual(counts_after["ending"], 1)
        self.assertEqual(counts_after["up"], 0)
        self.assertEqual([a for a in alerts if a["labels"]["alertname"] in ("NorqStationDown", "NorqFailureRatioHigh")
                          and a["state"] == "firing"], [])


if __name__ == "__main__":
    unittest.main()
