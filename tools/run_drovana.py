#!/usr/bin/env python3
"""Runs the Drovana application for two users on this machine.

    tools/run_drovana.py [--build DIR] [--send FILE] [--keep]

Starts the stand-ins of the message service, the handshake server and the
web services on 127.0.0.1 and two instances of build/Drovana/Drovana, Ann's
and Ben's, each in a HOME of its own under a temporary folder, set up as
users who have signed up. Both windows show on the display; share a file
by link in one (the link lands on the clipboard) and drag the link, from an
editor or a browser's address bar, onto the other window.

With --send FILE the script does that itself through the programs' add-on
commands: Ann shares FILE (GetFileLink), Ben is handed the link
(ReceiveFile), and the script waits for the copy in Ben's download folder
and checks it byte for byte. Without a display (no DISPLAY or
WAYLAND_DISPLAY) the programs run on Qt's offscreen platform and both are
told "/quit" once the file has arrived; with one, they stay until their
windows are closed from the menu or Ctrl-C is pressed here.

Everything started is stopped at the end; the folders are removed unless
--keep is given.
"""

import argparse
import datetime
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from demo_send import sha256

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDINS = os.path.join(ROOT, "tests", "standins")


def claim_port(port):
    """Claims port among the test processes of this user on this machine, as
    tests/support/PortOutsideEphemeralRange.h does: a file made with O_EXCL
    in this twenty-minute period, none in the last. A free port is only free
    until its user listens on it, seconds later: without a claim two picks
    (this script's two users, or a test's) could get the same one."""
    folder = "/tmp/drovana-test-port-picks-%d" % os.getuid()
    period = int(time.time()) // (20 * 60)
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return True
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
        return True
    for name in os.listdir(folder):
        try:
            if int(name.split("-", 1)[1]) < period - 1:
                os.unlink(os.path.join(folder, name))
        except (IndexError, ValueError, OSError):
            pass
    if os.path.lexists(os.path.join(folder, "%d-%d" % (port, period - 1))):
        return False
    try:
        os.close(os.open(os.path.join(folder, "%d-%d" % (port, period)),
                         os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600))
    except FileExistsError:
        return False
    except OSError:
        pass
    return True


def free_port():
    """A free loopback port for a command server, below the ephemeral range
    where there is room (there no other program's connection can be given it
    before the application listens on it), claimed so that no other pick on
    this machine gets it meanwhile."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    if 2048 <= low <= 65535:
        first = low - 20000 if low > 21024 else 1024
        for _ in range(200):
            port = random.randint(first, low - 1)
            with socket.socket() as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    probe.bind(("127.0.0.1", port))
                    probe.listen(1)
                except OSError:
                    continue
            if claim_port(port):
                return port
    # No room below the range: the system's choice, claimed all the same.
    for _ in range(200):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if claim_port(port):
            return port
    raise RuntimeError("no free loopback port")


def bench_env(builds):
    """For a benchmark of these (label, build) pairs: exits where a build has
    no program; else the environment its programs run in, off screen."""
    for _, build in builds:
        if not os.path.exists(os.path.join(build, "Drovana", "Drovana")):
            sys.exit("no %s/Drovana/Drovana: build the Drovana target there" % build)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    env = dict(os.environ)
    env["DROVANA_SERVICE_KEY_MIX"] = os.urandom(40).hex()
    env["QT_QPA_PLATFORM"] = "offscreen"
    return env


def start_standin(argv, log, env):
    """Starts a stand-in and returns it with the port of its "PORT <n>" line."""
    out = open(log, "w")
    process = subprocess.Popen([sys.executable] + argv, stdin=subprocess.PIPE, stdout=out,
                               stderr=subprocess.STDOUT, env=env)
    deadline = time.time() + 10
    while time.time() < deadline:
        with open(log) as f:
            for line in f:
                if line.startswith("PORT "):
                    return process, int(line.split()[1])
        if process.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("%s did not start; see %s" % (argv[0], log))


class User:
    def __init__(self, work, name, sid, program, env):
        self.name = name
        self.root = os.path.join(work, name.lower())
        self.downloads = os.path.join(self.root, "Downloads")
        self.port = free_port()
        self.program = program
        for sub in ("config/Varnholt", "data", "cache", "tmp", "Downloads", "Documents"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        # The settings a completed sign-up leaves behind.
        with open(os.path.join(self.root, "config/Varnholt/Drovana.conf"), "w") as conf:
            conf.write("[User]\nUserGUID={%s}\nUserName=%s\nUserEmail=%s@example.org\nUserSID=%d\n\n"
                       "[Main]\nDownloadFolder=%s\n\n[Version]\nInstalledVersion=1.1.0.10\n"
                       % (uuid.uuid4(), name, name.lower(), sid, self.downloads))
        self.env = dict(env)
        self.env.update({
            "HOME": self.root,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "DROVANA_COMMAND_PORT": str(self.port),
            "DROVANA_INSTANCE_KEY": "DrovanaRun-%s-%s" % (name, uuid.uuid4().hex),
        })
        self.log = os.path.join(work, name.lower() + ".log")
        self.process = None

    def start(self, arguments=()):
        with open(self.log, "a") as out:
            # A session of its own: Ctrl-C reaches this script, which ends
            # the program by handing "/quit" over.
            return subprocess.Popen([self.program] + list(arguments), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=self.env, start_new_session=True)

    def run(self):
        self.process = self.start()

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log_text():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def command(self, xml, timeout=30):
        """One add-on command to the program's command server, and its reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(xml.encode("utf-8"))
            reply = b""
            while b"</Drovana>" not in reply:
                part = s.recv(65536)
                if not part:
                    break
                reply += part
            return reply.decode("utf-8", "replace")

    def quit(self):
        """Hands "/quit" over to the running instance, as a second start does."""
        if self.process is None or self.process.poll() is not None:
            return
        try:
            self.start(["/quit"]).wait(20)
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()



class CommandProbe(threading.Thread):
    """Sends one request to an instance's command port every period and times each answer (ms)."""

    def __init__(self, user, period, request, timeout=30):
        super().__init__(daemon=True)
        self.user = user
        self.period = period
        self.request = request
        self.timeout = timeout
        self.times = []
        self.failed = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            begun = time.monotonic()
            try:
                reply = self.user.command(self.request, timeout=self.timeout)
                if "</Drovana>" in reply:
                    self.times.append((time.monotonic() - begun) * 1000)
                else:
                    self.failed += 1
            except OSError:
                self.failed += 1
            self.stop.wait(max(0.0, self.period - (time.monotonic() - begun)))

def start_standins(work, env, lifetime):
    """Starts the message service, handshake server and web stand-ins on
    127.0.0.1, each for lifetime seconds, with their logs in work, and points
    env's server variables at them. Returns the processes, in start order."""
    standins = []
    try:
        hs, hs_port = start_standin([os.path.join(STANDINS, "ant_handshake_server.py"), "--lifetime", lifetime],
                                    os.path.join(work, "hs.log"), env)
        standins.append(hs)
        service, lb_port = start_standin([os.path.join(STANDINS, "service_node.py"), "--role", "service",
                                          "--lifetime", lifetime, "--hs", "127.0.0.1:%d" % hs_port],
                                         os.path.join(work, "service.log"), env)
        standins.append(service)
        os.makedirs(os.path.join(work, "web"))
        # Up to date, next check in an hour.
        with open(os.path.join(work, "web", "replies.json"), "w") as rules:
            rules.write('[{"path": "/update.php", "body": "0-0-60"}]\n')
        web, web_port = start_standin([os.path.join(STANDINS, "web_standin.py"), "--links", "--lifetime", lifetime,
                                       os.path.join(work, "web")], os.path.join(work, "web.log"), env)
        standins.append(web)
    except BaseException:
        stop_standins(standins)
        raise
    web_host = "127.0.0.1:%d" % web_port
    env.update({
        "DROVANA_LB_HOST": "127.0.0.1:%d" % lb_port,
        "DROVANA_HS_HOST": "127.0.0.1:%d" % hs_port,
        # No HTTP tunnel here: a port nobody listens on.
        "DROVANA_HTS_HOST": "127.0.0.1:%d" % free_port(),
        "DROVANA_WEB_SCHEME": "http",
    })
    for variable in ("MAIN", "SITE", "LINK", "STATS", "UPDATE"):
        env["DROVANA_HOST_" + variable] = web_host
    return standins


def stop_standins(standins):
    for process in reversed(standins):
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()


def stop_all(users, standins, work, keep):
    """Quits the users' programs, stops the stand-ins and removes work unless keep."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for user in users:
        user.quit()
    stop_standins(standins)
    if keep:
        print("kept %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def send(ann, ben, source, timeout):
    size = os.path.getsize(source)
    started = datetime.date.today()
    reply = ann.command("<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>%s</F></FILES></PARAMS></R>"
                        % xml_text(source))
    if "<Error>0</Error>" not in reply or "<FileLink>" not in reply:
        print("Ann could not share the file: %s" % reply, flush=True)
        return False
    link = reply.split("<FileLink>", 1)[1].split("</FileLink>", 1)[0]
    print("Ann shared %s (%d bytes) as %s" % (source, size, link), flush=True)
    reply = ben.command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>%s</LINK></PARAMS></R>" % xml_text(link))
    if "<Error>0</Error>" not in reply:
        print("Ben did not take the link: %s" % reply, flush=True)
        return False
    name = os.path.basename(source)
    deadline = time.time() + timeout
    begun = time.time()
    shown = -1
    while time.time() < deadline:
        for day in {started, datetime.date.today()}:
            copy = os.path.join(ben.downloads, "%s_from_Ann" % day.strftime("%Y-%m-%d"), name)
            if os.path.exists(copy) and os.path.getsize(copy) == size:
                seconds = max(time.time() - begun, 1e-3)
                exact = sha256(copy) == sha256(source)
                print("%s arrived in %.1f s (%.1f MB/s); the copy is %s" % (
                    copy, seconds, size / seconds / 1e6, "byte-exact" if exact else "DIFFERENT"), flush=True)
                print("RATE rate_from_link=%.2f" % (size / seconds / 1e6), flush=True)
                return exact
        # The library downloads into the "Incoming" folder first.
        partial = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in
                      os.walk(os.path.join(ben.downloads, "Incoming")) for f in files)
        if partial // (10 << 20) != shown:
            shown = partial // (10 << 20)
            print("  Ben has %d of %d bytes" % (min(partial, size), size), flush=True)
        if ben.process.poll() is not None or ann.process.poll() is not None:
            print("a program ended during the transfer", flush=True)
            return False
        time.sleep(0.05)
    print("no copy within %d s" % timeout, flush=True)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--send", metavar="FILE")
    parser.add_argument("--timeout", type=float, default=1800, help="longest wait for the transfer, seconds")
    parser.add_argument("--keep", action="store_true", help="keep the users' folders and logs")
    args = parser.parse_args()
    program = os.path.join(args.build, "Drovana", "Drovana")
    if not os.path.exists(program):
        sys.exit("no %s: build it with cmake --build %s" % (program, args.build))
    source = os.path.abspath(args.send) if args.send else None
    if source and not os.path.isfile(source):
        sys.exit("no file %s" % source)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGHUP, signal.default_int_handler)
    headless = not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))

    env = dict(os.environ)
    env["DROVANA_SERVICE_KEY_MIX"] = os.urandom(40).hex()
    if headless:
        env["QT_QPA_PLATFORM"] = "offscreen"
    work = tempfile.mkdtemp(prefix="drovana-run-")
    print("users' folders and logs: %s" % work, flush=True)
    standins = []
    users = []
    ok = True
    try:
        standins = start_standins(work, env, str(int(args.timeout) + 86400))

        for name, sid in (("Ann", 101), ("Ben", 102)):
            user = User(work, name, sid, program, env)
            users.append(user)
            user.run()
        for user in users:
            if not user.wait_log("Command Server started", 60):
                print("%s's program did not start; its log:\n%s" % (user.name, user.log_text()[-4000:]))
                return 1
        deadline = time.time() + 60
        with open(os.path.join(work, "service.log")) as f:
            while time.time() < deadline and f.read().count("LOGIN ") < 2:
                f.seek(0)
                time.sleep(0.2)
        print("Ann and Ben are running and signed in", flush=True)

        if source:
            ok = send(users[0], users[1], source, args.timeout)
        if headless:
            return 0 if ok else 1
        print("close both windows from their menus, or press Ctrl-C here to quit both", flush=True)
        try:
            while any(user.process.poll() is None for user in users):
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
        return 0 if ok else 1
    finally:
        stop_all(users, standins, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
