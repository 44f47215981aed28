"""A stub of the cloud's update-control endpoints and of the artifact store, over HTTPS on 127.0.0.1.

usage: stub_cloud.py <certificate.pem> <key.pem> <behaviour.json> <port-file> <log-file>

The behaviour file is read at every request, so a test changes answers between runs:
  {"pending": {"status": 204 | 200 | 302, "frame_file": PATH},
   "link": {"status": 200, "body": {...}},
   "artifact": {"file": PATH, "path": "/bucket/releases/...", "extra": N, "short": N, "delay_per_mib": SECONDS},
   "receipt": {"status": 204}}
Every request is appended to the log file as one JSON line: method, path, headers and body.
"""
import http.server
import json
import os
import ssl
import sys
import time

CERT, KEY, BEHAVIOUR, PORT_FILE, LOG = sys.argv[1:6]


def behaviour():
    with open(BEHAVIOUR, encoding="utf-8") as f:
        return json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                "body": body.decode("utf-8", "replace")}) + "\n")

    def answer(self, status, body=b"", content_type="application/json", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        self.record(b"")
        b = behaviour()
        path = self.path.split("?")[0]
        if path.endswith("/pending"):
            p = b.get("pending", {"status": 204})
            if p["status"] == 302:
                return self.answer(302, b"", headers={"Location": "/elsewhere"})
            if p["status"] == 200:
                with open(p["frame_file"], "rb") as f:
                    return self.answer(200, f.read())
            return self.answer(p["status"])
        if path.endswith("/download"):
            link = b["link"]
            return self.answer(link.get("status", 200), json.dumps(link["body"]).encode())
        artifact = b.get("artifact")
        if artifact and path == artifact["path"]:
            size = os.path.getsize(artifact["file"])
            send = size + artifact.get("extra", 0) - artifact.get("short", 0)
            self.send_response(artifact.get("status", 200))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(send))
            self.end_headers()
            sent = 0
            with open(artifact["file"], "rb") as f:
                while sent < send:
                    chunk = f.read(min(1 << 20, send - sent)) or b"x" * min(1 << 20, send - sent)
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    if artifact.get("delay_per_mib"):
                        time.sleep(artifact["delay_per_mib"])
            return None
        return self.answer(404, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        if self.path.endswith("/receipt"):
            return self.answer(behaviour().get("receipt", {"status": 204})["status"])
        return self.answer(404, b"{}")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(PORT_FILE + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
