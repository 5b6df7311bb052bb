"""What the threaded stand-ins share: one thread per connection on 127.0.0.1
at a port the system picks, said as "PORT <n>" on standard output; the
process ends when its standard input closes."""

import os
import socketserver
import sys
import threading


def serve_until_stdin_closes(handler_class):
    class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), handler_class)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    sys.stdin.read()
    os._exit(0)
