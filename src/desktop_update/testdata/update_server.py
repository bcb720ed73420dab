#!/usr/bin/env python3
"""Loopback HTTPS server for the desktop updater's tests.

Routes come from DIR/routes.json, re-read on every request:
  {"/path": {"status": 200, "file": "name", "content_length": true}}
A route may trickle its body: {"trickle": "NAME"} sends the first half at once, then one
byte every half second (well inside a client's stall limit) until the file DIR/NAME exists
(or two minutes have passed), then the rest.
Each request is appended to DIR/requests.log as one JSON line (path and headers).
Listens on the port given as fourth argument, or on a free one; prints the port on its
first output line.
"""
import http.server
import json
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
        with open(os.path.join(root, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b""
        if "file" in route:
            with open(os.path.join(root, route["file"]), "rb") as f:
                body = f.read()
        self.send_response(route.get("status", 200))
        if route.get("content_length", True):
            self.send_header("Content-Length", str(len(body)))
        else:
            # No length: the body ends when the connection closes.
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body and "trickle" in route:
            self.trickle(body, os.path.join(root, route["trickle"]))
        elif body:
            self.wfile.write(body)

    def trickle(self, body, release):
        try:
            sent = len(body) // 2
            self.wfile.write(body[:sent])
            self.wfile.flush()
            deadline = time.monotonic() + 120
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.5)
                if sent < len(body) - 1:
                    self.wfile.write(body[sent:sent + 1])
                    self.wfile.flush()
                    sent += 1
            self.wfile.write(body[sent:])
        except OSError:
            self.close_connection = True  # the client went away mid-download


def main():
    cert, key, root = sys.argv[1:4]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.root = root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
