"""The page in a real browser: Debian's headless Chromium loads it once while norq serves three
simulated boxes (the second falls silent), and the test reads the rendered page through the
DevTools protocol as it goes: a tile for each port, percentages that advance without a reload, and
the final outcomes. A screenshot of the page is saved next to the test's results (NORQ_PAGE_SHOT)."""
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pagetest  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
TILES = """JSON.stringify({link: document.getElementById('link').textContent,
  tiles: Array.from(document.querySelectorAll('.tile')).map(t => ({device: t.dataset.device,
  state: t.dataset.state, percent: Number(t.dataset.percent), last: t.querySelector('.last').textContent,
  done: t.querySelector('.done').textContent, words: t.querySelector('.state').textContent, bad: t.querySelector('.bad').textContent,
  rate: t.querySelector('.rate').textContent, left: t.querySelector('.left').textContent})),
  completed: document.getElementById('t-completed').textContent,
  failed: document.getElementById('t-failed').textContent,
  recent: document.querySelectorAll('#recent tr').length})"""


class Browser:
    """Chromium driven over --remote-debugging-pipe: DevTools messages on fds 3 and 4."""

    def __init__(self, profile):
        cmd_r, self.cmd_w = os.pipe()
        self.res_r, res_w = os.pipe()

        def pipes():
            # Out of the way first: either end may itself be fd 3 or 4.
            high_r = fcntl.fcntl(cmd_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(res_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.p = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--window-size=1280,1000", "--hide-scrollbars",
             "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=pipes, close_fds=False)
        os.close(cmd_r)
        os.close(res_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]

    def call(self, method, timeout=30, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.cmd_w, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise AssertionError("%s: %s" % (method, reply["error"]))
                    return reply["result"]
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("Chromium did not answer %s" % method)
            if select.select([self.res_r], [], [], left)[0]:
                data = os.read(self.res_r, 1 << 20)
                if not data:
                    raise AssertionError("Chromium went away during %s" % method)
                self.buffer += data

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except AssertionError:
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        os.close(self.cmd_w)
        os.close(self.res_r)


FACTS = ("JSON.stringify({yield: document.getElementById('t-yield').textContent, "
         "reasons: document.getElementById('reasons').textContent, who: document.getElementById('who').textContent, "
         "bytes: document.getElementById('t-bytes').textContent, "
         "lastfailed: [...document.querySelectorAll('.tile')].map((t) => t.classList.contains('lastfailed'))})")


def shot_path(line):
    return os.environ.get("NORQ_PAGE_SHOT", os.path.join(line.dir.name, "page.png"))


class PageInABrowser(unittest.TestCase):
    def test_three_tiles_live_percentages_and_final_outcomes(self):
        line = pagetest.Line(3, faults=["2:silent"], image_size=192 * 1024)
        profile = tempfile.TemporaryDirectory(prefix="norq-chromium-")
        browser = Browser(profile.name)
        try:
            norq = line.start("--count", "1")
            line.wait_page()
            browser.call("Page.enable")
            browser.call("Page.navigate", url="http://127.0.0.1:%d/" % line.http)
            # The rendered page, read as it changes until the line has ended.
            seen = {port: [] for port in line.ports}
            stalls = []  # what a stalled tile said in place of its rate, as it went on
            while norq.p.poll() is None:
                norq.pump(0.2)
                view = json.loads(browser.evaluate(TILES) or "null") if browser.evaluate("typeof S") else None
                for tile in (view or {}).get("tiles", []):
                    if tile["state"] == "stalled":
                        stalls.append((tile["device"], tile["rate"], tile["left"]))
                        if len(stalls) == 8:  # the stall a few seconds on, as a person would see it
                            with open(shot_path(line).replace(".png", "-stalled.png"), "wb") as f:
                                f.write(base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"]))
                    if tile["state"] == "serving" and (not seen[tile["device"]] or
                                                       seen[tile["device"]][-1] != tile["percent"]):
                        seen[tile["device"]].append(tile["percent"])
            self.assertEqual(norq.finish(20), 1, norq.err)  # one box failed
            # What the page kept when the line ended.
            end = time.monotonic() + 10
            while True:
                view = json.loads(browser.evaluate(TILES))
                if view["link"] == "the line has ended" or time.monotonic() > end:
                    break
                time.sleep(0.2)
            shot = shot_path(line)
            with open(shot, "wb") as f:
                f.write(base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"]))
            # The whole line at a glance, and no sideways scrolling at a desk's width or a phone's.
            facts = json.loads(browser.evaluate(FACTS))
            widths = {}
            for width in (1280, 390):
                browser.call("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1,
                             mobile=width < 600)
                # The widest thing on the page, whatever it is, and how the last boxes are laid out.
                widths[width] = json.loads(browser.evaluate(
                    "JSON.stringify([Math.max(document.documentElement.scrollWidth, document.body.scrollWidth, "
                    "...[...document.querySelectorAll('body *')].map((e) => e.getBoundingClientRect().right)), "
                    "window.innerWidth, getComputedStyle(document.querySelector('#recent tr')).display, "
                    "[...document.querySelectorAll('.tile')].map((t) => t.getBoundingClientRect().top)])"))
                with open(shot.replace(".png", "-%d.png" % width), "wb") as f:
                    f.write(base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"]))
        finally:
            browser.close()
            line.close()
            profile.cleanup()

        tiles = view["tiles"]
        self.assertEqual([t["device"] for t in tiles], line.ports)
        # Live: each tile showed its box's percentage rising, without a reload.
        for port in line.ports:
            self.assertGreaterEqual(len(seen[port]), 3, seen)
            self.assertEqual(seen[port], sorted(seen[port]), seen)
        self.assertEqual([t["state"] for t in tiles], ["completed", "failed", "completed"], tiles)
        # Which box of --count's boxes each port is at, as the board says it.
        self.assertEqual([t["words"] for t in tiles],
                         ["completed · box 1/1", "failed · box 1/1", "completed · box 1/1"], tiles)
        self.assertEqual([t["percent"] for t in (tiles[0], tiles[2])], [100, 100])
        self.assertEqual(tiles[0]["last"], "last: completed")
        self.assertEqual(tiles[1]["last"], "last: failed (the box stopped asking for data)")
        self.assertEqual([(t["done"], t["bad"]) for t in tiles],
                         [("1 completed", "0 failed"), ("0 completed", "1 failed"), ("1 completed", "0 failed")])
        self.assertEqual((view["completed"], view["failed"]), ("2", "1"))
        self.assertEqual(view["link"], "the line has ended")
        self.assertGreater(os.path.getsize(shot), 10000)
        for width, (scroll, inner, _, _) in widths.items():
            self.assertLessEqual(scroll, inner, width)
        # On a phone the last boxes are cards, not a table wider than the screen, and the first
        # screen shows more than one port.
        self.assertEqual(widths[1280][2], "table-row")
        self.assertEqual(widths[390][2], "block")
        self.assertLess(sorted(widths[390][3])[1], 900, widths[390])
        # The silent box's stall: its length counting up in place of a rate, and no time left.
        self.assertTrue(stalls, "the silent box was never seen stalled")
        self.assertEqual({device for device, _, _ in stalls}, {line.ports[1]}, stalls)
        for _, rate, left in stalls:
            self.assertRegex(rate, r"^no request for \d+:\d\d$")
            self.assertEqual(left, "")
        self.assertGreater(len({rate for _, rate, _ in stalls}), 1, "the stall's length did not count up: %s" % stalls)
        self.assertEqual(facts["yield"], "66.7 %")
        self.assertEqual(facts["reasons"], "failures: 1 silent")
        self.assertIn("norq ", facts["who"])
        self.assertIn(" UTC", facts["who"])
        # The failing port stands out; the others do not.
        self.assertEqual(facts["lastfailed"], [False, True, False])
        self.assertIn("KiB", facts["bytes"])


if __name__ == "__main__":
    unittest.main()
