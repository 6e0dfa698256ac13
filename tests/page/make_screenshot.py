"""Makes the README's picture of the page (docs/page.png) from a real run: norq serving four
simulated boxes box after box (the third falls silent each time), photographed by headless
Chromium while the second round is under way.
    NORQ_BUILD_DIR=build python3 tests/page/make_screenshot.py docs/page.png"""
import base64
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import pagetest  # noqa: E402
from page_browser_test import Browser  # noqa: E402


def main(out):
    line = pagetest.Line(4, faults=["3:silent"], image_size=160 * 1024, baud=115200)
    # Each box runs three times, as three boxes one after another on its port.
    line.sim.kill()
    line.sim = pagetest.Proc([pagetest.BOXSIM, "--image", line.image, "--quiet", "--boxes", "4", "--baud", "115200",
                              "--box-fault", "3:silent", "--runs", "3", "--start-timeout-ms", "20000"])
    line.sim.wait_for(lambda p: p.out.count(b"PORT ") >= 4, 10, "boxsim's ports")
    line.ports = [l[5:] for l in line.sim.out.decode().splitlines() if l.startswith("PORT ")]
    profile = tempfile.TemporaryDirectory(prefix="norq-chromium-")
    browser = Browser(profile.name)
    try:
        norq = line.start("--repeat")
        line.wait_page()
        browser.call("Page.navigate", url="http://127.0.0.1:%d/" % line.http)
        # Into the second round: every port has finished a box and serves the next.
        while not os.path.exists(line.log) or len(line.records()) < 4:
            norq.pump(0.5)
        time.sleep(7)
        with open(out, "wb") as f:
            f.write(base64.b64decode(browser.call("Page.captureScreenshot", format="png")["data"]))
    finally:
        browser.close()
        line.close()
        profile.cleanup()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "page.png")
