"""What the page's tests share: the real norq and boxsim of a build tree over pseudo-terminals, a
free TCP port, and reading norq's standard error until a line says what a test waits for."""
import json
import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("NORQ_BUILD_DIR", "build")
NORQ = os.path.join(BUILD, "norq")
BOXSIM = os.path.join(BUILD, "boxsim")


def stop(process, seconds=30):
    """Ends a server the way its service manager would: SIGTERM, then SIGKILL if it lingers."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A child whose standard output and error are collected as they come."""

    def __init__(self, argv, env=None):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env=env)
        self.out = b""
        self.err = b""

    def pump(self, timeout):
        fds = [f for f in (self.p.stdout, self.p.stderr) if f and not f.closed]
        if not fds:
            time.sleep(timeout)
            return
        ready, _, _ = select.select(fds, [], [], timeout)
        for f in ready:
            data = os.read(f.fileno(), 65536)
            if not data:
                f.close()
            elif f is self.p.stdout:
                self.out += data
            else:
                self.err += data

    def wait_for(self, predicate, timeout, what):
        end = time.monotonic() + timeout
        while not predicate(self):
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for %s\nstdout:\n%s\nstderr:\n%s" %
                                     (what, self.out.decode(errors="replace"), self.err.decode(errors="replace")))
            if self.p.poll() is not None and self.p.stdout.closed and self.p.stderr.closed:
                if predicate(self):
                    break
                raise AssertionError("ended (%s) before %s\nstdout:\n%s\nstderr:\n%s" %
                                     (self.p.returncode, what, self.out.decode(errors="replace"),
                                      self.err.decode(errors="replace")))
            self.pump(0.1)

    def finish(self, timeout):
        end = time.monotonic() + timeout
        while self.p.poll() is None or not (self.p.stdout.closed and self.p.stderr.closed):
            if time.monotonic() > end:
                self.p.kill()
                raise AssertionError("did not end in %s s\nstderr:\n%s" % (timeout, self.err.decode(errors="replace")))
            self.pump(0.1)
        return self.p.returncode

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        for f in (self.p.stdout, self.p.stderr):
            f.close()


class Line:
    """boxsim with a box on each of its pseudo-terminals, and norq serving them with --http."""

    def __init__(self, boxes, faults=(), image_size=96 * 1024, baud=230400, extra_ports=0, sim_args=()):
        self.dir = tempfile.TemporaryDirectory(prefix="norq-page-")
        self.image = os.path.join(self.dir.name, "image.bin")
        with open(self.image, "wb") as f:
            f.write(os.urandom(image_size))
        self.log = os.path.join(self.dir.name, "boxes.jsonl")
        argv = [BOXSIM, "--image", self.image, "--quiet", "--boxes", str(boxes), "--baud", str(baud),
                "--start-timeout-ms", "20000"]
        for fault in faults:
            argv += ["--box-fault", fault]
        argv += list(sim_args)
        self.sim = Proc(argv)
        self.sim.wait_for(lambda p: p.out.count(b"PORT ") >= boxes, 10, "boxsim's ports")
        self.ports = [l[5:] for l in self.sim.out.decode().splitlines() if l.startswith("PORT ")]
        # Ports where no box ever speaks: they keep the line (and its page) up after the boxes.
        self.idle = []
        for _ in range(extra_ports):
            master, slave = pty.openpty()
            self.idle.append((master, slave))
            self.ports.append(os.ttyname(slave))
        os.makedirs(os.path.join(self.dir.name, "no-sysfs", "class", "tty"))
        self.http = free_port()
        self.norq = None

    def env(self):
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": os.path.join(self.dir.name, "config"),
                    "XDG_RUNTIME_DIR": os.path.join(self.dir.name, "run"), "NORQ_PORT": "",
                    "NORQ_SYSFS_ROOT": os.path.join(self.dir.name, "no-sysfs")})
        return env

    def start(self, *args, address=None):
        argv = [NORQ]
        for port in self.ports:
            argv += ["-p", port]
        argv += ["--http", address or str(self.http), "--log", self.log] + list(args) + [self.image]
        self.norq = Proc(argv, env=self.env())
        return self.norq

    def wait_page(self):
        self.norq.wait_for(lambda p: b"the live page is at http://" in p.err, 20, "the page's address")

    def records(self):
        with open(self.log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def close(self):
        for proc in (self.norq, self.sim):
            if proc:
                proc.kill()
        for master, slave in self.idle:
            os.close(master)
            os.close(slave)
        self.dir.cleanup()

    def interrupt(self):
        self.norq.p.send_signal(signal.SIGINT)


def sse_events(text):
    """The events of a Server-Sent Events stream: (name, data) in order; comments left out."""
    events = []
    for block in text.replace("\r\n", "\n").split("\n\n"):
        name, data = "message", []
        for line in block.split("\n"):
            if line.startswith("event:"):
                name = line[6:].strip()
            elif line.startswith("data:"):
                data.append(line[5:].lstrip())
        if data:
            events.append((name, "\n".join(data)))
    return events
