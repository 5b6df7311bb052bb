#!/usr/bin/env python3
"""Runs a command on an X server of its own: own_x_server.py [--screen WxHxD] command...

Xvfb picks a free display number itself (-displayfd) and says which once it
takes connections, so any number of these run at once: xvfb-run -a looks for
a free number and then starts the server, and two started together can pick
the same one. The server takes only clients with its cookie, and stops with
this script, also when this script is killed. Exits with the command's
status.
"""
import ctypes
import os
import secrets
import select
import signal
import subprocess
import sys
import tempfile

STARTUP_SECONDS = 60  # a loaded machine can take seconds to start a server
STARTUP_TRIES = 3


def die_with_parent():
    # PR_SET_PDEATHSIG: a test killed at its timeout takes its server along.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


def add_cookie(path, display, cookie):
    # Given on standard input: a command line is readable by every user.
    subprocess.run(["xauth", "-q", "-f", path, "source", "-"], input="add %s . %s\n" % (display, cookie),
                   text=True, check=True, stderr=subprocess.DEVNULL)


def read_display(fd):
    data = b""
    while not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], STARTUP_SECONDS)
        chunk = os.read(fd, 64) if ready else b""
        if not chunk:
            return None
        data += chunk
    return data.decode().strip()


def start_server(folder, screen, server_auth, attempt):
    read_end, write_end = os.pipe()
    log = open(os.path.join(folder, "Xvfb-%d.log" % attempt), "wb")
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
         "-auth", server_auth],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        preexec_fn=die_with_parent)
    os.close(write_end)
    return server, read_end, log


def stop_server(server):
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main(argv):
    screen = "1440x878x24"
    if len(argv) >= 2 and argv[0] == "--screen":
        screen, argv = argv[1], argv[2:]
    if not argv:
        sys.stderr.write(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="drovana-x-") as folder:
        server_auth = os.path.join(folder, "server")
        client_auth = os.path.join(folder, "client")
        cookie = secrets.token_hex(16)
        # The server takes every cookie of its file, whatever display an
        # entry names; the client's entry needs the number the server picks.
        add_cookie(server_auth, ":0", cookie)
        # A server that has not taken connections in STARTUP_SECONDS is
        # stopped and another one started: one was seen stuck while it
        # looked for a free display beside other runs' servers.
        for attempt in range(1, STARTUP_TRIES + 1):
            server, read_end, log = start_server(folder, screen, server_auth, attempt)
            try:
                display = read_display(read_end)
            finally:
                os.close(read_end)
            if display:
                break
            stop_server(server)
            log.close()
            with open(log.name, "rb") as said:
                sys.stderr.write("own_x_server: Xvfb did not start (try %d of %d):\n%s\n" %
                                 (attempt, STARTUP_TRIES, said.read().decode(errors="replace")))
        if not display:
            return 1
        try:
            add_cookie(client_auth, ":" + display, cookie)
            env = dict(os.environ, DISPLAY=":" + display, XAUTHORITY=client_auth)
            command = subprocess.Popen(argv, env=env)
            # ctest stops a test that ran out of time with SIGTERM first.
            signal.signal(signal.SIGTERM, lambda *_: command.send_signal(signal.SIGTERM))
            status = command.wait()
            return status if status >= 0 else 128 - status
        finally:
            stop_server(server)
            log.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
