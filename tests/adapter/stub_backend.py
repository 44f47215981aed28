#!/usr/bin/env python3
"""A stub back-end for the printer adapter's end-to-end test.

It speaks the link with its own framing and JSON code (4-byte big-endian length, one JSON object),
starts the real adapter program against fake devices (a FIFO printer with a fake sysfs entry and
fake CUPS tools) and checks every answer. Usage: stub_backend.py ADAPTER_BINARY WORK_DIR FAKE_CUPS_DIR
"""

import base64
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import threading
import time
import uuid

ADAPTER, WORK, FAKE_CUPS = sys.argv[1], sys.argv[2], sys.argv[3]
TOKEN = "e2e-token"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Link:
    """One accepted adapter connection."""

    def __init__(self, conn):
        self.conn = conn
        self.conn.settimeout(20)

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.conn.recv(n - len(buf))
            if not chunk:
                raise EOFError("adapter closed the link")
            buf += chunk
        return buf

    def read(self):
        (n,) = struct.unpack(">I", self.read_exact(4))
        raw = self.read_exact(n)
        return json.loads(raw.decode("utf-8")), raw

    def write(self, msg_type, msg_id, payload=None):
        env = {"v": 1, "id": msg_id, "type": msg_type}
        if payload is not None:
            env["payload"] = payload
        body = json.dumps(env, separators=(",", ":")).encode("utf-8")
        self.conn.sendall(struct.pack(">I", len(body)) + body)

    def request(self, msg_type, payload=None):
        msg_id = str(uuid.uuid4())
        self.write(msg_type, msg_id, payload)
        reply, raw = self.read()
        check(reply["id"] == msg_id, "reply id %r for %r" % (reply["id"], msg_id))
        return reply, raw


class Adapter:
    """The adapter program started against the fake machine."""

    def __init__(self, port, store, extra_env=None):
        env = {
            "PATH": "/usr/bin:/bin",
            "WINDOWS_PRINTERS_CORE_ADDR": "127.0.0.1:%d" % port,
            "WINDOWS_PRINTERS_CORE_TOKEN": " %s " % TOKEN,
            "WINDOWS_PRINTERS_STORE_PATH": store,
            "WINDOWS_PRINTERS_CUPS_BIN_DIR": CUPS,
            "WINDOWS_PRINTERS_USB_DEV_DIR": DEV,
            "WINDOWS_PRINTERS_USB_SYSFS_DIR": SYSFS,
            "WINDOWS_PRINTERS_PDF_OUTPUT_DIR": PDF,
        }
        # A sanitized build's options (the leak checker's suppressions among them) reach the program.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra_env or {})
        self.proc = subprocess.Popen([ADAPTER], cwd=WORK, env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(WORK, "adapter.log"), "a"))

    def wait(self):
        return self.proc.wait(timeout=20)


def listen():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(20)
    return srv


def session(srv):
    conn, _ = srv.accept()
    link = Link(conn)
    hello, _ = link.read()
    check(hello["type"] == "adapter.hello", "first frame %r" % hello["type"])
    check(hello["v"] == 1, "hello version")
    p = hello["payload"]
    check(p["kind"] == "windows-printers", "kind")
    check(p["adapter_version"] == "0.4.0-windows-queue", "adapter version")
    check(p["capabilities"] == ["usb_discovery", "raw_print", "queue_management", "queue_discovery", "queue_print"],
          "capabilities %r" % p["capabilities"])
    check(p["token"] == TOKEN, "token")
    check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", p["instance_id"]),
          "instance id %r" % p["instance_id"])
    link.write("adapter.hello.ack", hello["id"], {"core_version": "stub-1", "heartbeat_interval_ms": 5000})
    return link


class FIFOReader:
    """Reads the printer FIFO on a thread: everything written until the writer closes."""

    def __init__(self):
        self.data = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        with open(LP0, "rb") as f:
            self.data = f.read()

    def result(self):
        self.thread.join(20)
        return self.data


def nothing_written(seconds=0.5):
    """True when no writer opens the FIFO within the time."""
    fd = os.open(LP0, os.O_RDONLY | os.O_NONBLOCK)
    try:
        time.sleep(seconds)
        try:
            return os.read(fd, 1) == b""
        except BlockingIOError:
            return True
    finally:
        os.close(fd)


def store_rows(store, sql, args=()):
    db = sqlite3.connect(store)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def print_send(link, job, data, transport="usb", binding_ref="", queue_name="", timeout_ms=5000):
    payload = {"transport": transport, "payload_base64": base64.b64encode(data).decode("ascii"),
               "timeout_ms": timeout_ms, "job_id": job}
    if binding_ref:
        payload["binding_ref"] = binding_ref
    if queue_name:
        payload["queue_name"] = queue_name
    reply, _ = link.request("print.send", payload)
    check(reply["type"] == "print.result", "print reply %r" % reply)
    return reply["payload"]


def shutdown(link, adapter):
    reply, raw = link.request("adapter.shutdown")
    check(reply["type"] == "adapter.bye", "bye")
    check(b'"payload"' not in raw, "bye has no payload")
    check(adapter.wait() == 0, "adapter exit status")


def read_file(name):
    with open(os.path.join(CUPS, name), "rb") as f:
        return f.read()


# ---- the fake machine ----
DEV = os.path.join(WORK, "dev-usb")
SYSFS = os.path.join(WORK, "sysfs")
CUPS = os.path.join(WORK, "cups")
PDF = os.path.join(WORK, "data", "pdf")
LP0 = os.path.join(DEV, "lp0")
os.makedirs(DEV)
os.mkfifo(LP0, 0o600)
usb = os.path.join(WORK, "usbdevs", "1-1")
os.makedirs(os.path.join(usb, "1-1:1.0"))
for name, value in (("idVendor", "0416"), ("idProduct", "5011")):
    with open(os.path.join(usb, name), "w") as f:
        f.write(value + "\n")
os.makedirs(os.path.join(SYSFS, "lp0"))
os.symlink(os.path.join(usb, "1-1:1.0"), os.path.join(SYSFS, "lp0", "device"))


def fresh_cups():
    if os.path.exists(CUPS):
        shutil.rmtree(CUPS)
    shutil.copytree(FAKE_CUPS, CUPS)
    with open(os.path.join(CUPS, "queues"), "w") as f:
        f.write("Office ipp://10.0.0.5/ipp\nTickets_BullZip ipp://10.0.0.6/ipp\nKitchen_Raw socket://10.0.0.7\n")
    with open(os.path.join(CUPS, "drivers"), "w") as f:
        f.write("Office|HP LaserJet 400\nTickets_BullZip|BullZip PDF Printer\n")


def scenario_main(srv, port):
    fresh_cups()
    store = os.path.join(WORK, "data", "windows-printers.db")
    adapter = Adapter(port, store)
    link = session(srv)

    reply, raw = link.request("health.ping")
    check(reply["type"] == "health.pong" and b'"payload"' not in raw, "pong")

    reply, _ = link.request("discover.request", {"scan_usb": True, "scan_network": False, "scan_queues": True,
                                                 "timeout_ms": 10000})
    check(reply["type"] == "discover.result", "discover result")
    devices = reply["payload"]["devices"]
    # The USB printer, the three queues of the fake lpstat, and the queue just made for the printer.
    check(len(devices) == 5, "devices %r" % devices)
    usb_dev = devices[0]
    check(usb_dev["transport"] == "usb", "usb first")
    check(usb_dev["binding_ref"].startswith("usb:0416:5011:") and len(usb_dev["binding_ref"]) == 30, "binding ref")
    check(usb_dev["queue_state"] == "queue_ready", "auto ensure made the queue")
    check(usb_dev["queue_name"] == "USB_0416-5011", "queue name %r" % usb_dev.get("queue_name"))
    check(usb_dev["display_label"] == "USB VID_0416 PID_5011 (USB)", "label")
    check(read_file("lpadmin.log").decode().splitlines()[0].startswith("-p|USB_0416-5011|-v|usb://"), "lpadmin call")
    queues = devices[1:]
    check([d["binding_ref"] for d in queues] ==
          ["winq:Office", "winq:Tickets_BullZip", "winq:Kitchen_Raw", "winq:USB_0416-5011"], "queues")
    check(all(d["queue_state"] == "queue_ready" and d["seen_at"] == usb_dev["seen_at"] for d in queues), "queue states")
    check(queues[0]["display_label"] == "Office (HP LaserJet 400)", "queue label")
    ref = usb_dev["binding_ref"]

    reply, _ = link.request("queue.update", {"binding_ref": ref, "new_queue_name": "Kitchen"})
    check(reply["payload"] == {"status": "updated"}, "update %r" % reply)
    check(b"Kitchen usb://" in read_file("queues"), "renamed queue")
    check(store_rows(store, "SELECT queue_name FROM discovered_devices WHERE binding_ref = ?", (ref,)) == [("Kitchen",)],
          "stored name")
    reply, _ = link.request("queue.delete", {"binding_ref": ref})
    check(reply["payload"] == {"status": "deleted"}, "delete %r" % reply)

    # USB print: the bytes reach the printer once; the same job again writes nothing.
    data = b"\x1b@Receipt 1\n\x1dV\x00"
    reader = FIFOReader()
    result = print_send(link, "job-1", data, binding_ref=ref)
    check(result == {"status": "sent"}, "first send %r" % result)
    check(reader.result() == data, "printer got the bytes")
    result = print_send(link, "job-1", data, binding_ref=ref)
    check(result == {"status": "sent"}, "second send %r" % result)
    check(nothing_written(), "nothing written again")
    check(store_rows(store, "SELECT attempts FROM print_send_state WHERE job_id = 'job-1'") == [(2,)], "attempts 2")
    check(store_rows(store, "SELECT count(*) FROM print_send_audit WHERE job_id = 'job-1' AND status = 'sent'") == [(2,)],
          "two audit rows")

    # A raw queue gets the bytes on lp's standard input.
    result = print_send(link, "job-raw", data, transport="windows_queue", binding_ref="winq:Office")
    check(result == {"status": "sent"}, "raw queue %r" % result)
    lp_log = read_file("lp.log").decode().splitlines()
    check(lp_log[-1] == "-d|Office|-o|raw|-t|norva-pos job-raw", "lp call %r" % lp_log)
    check(read_file("lp.out.%d" % len(lp_log)) == data, "lp input")

    # A PDF queue in any case gets a PDF file of the receipt's text, Cyrillic included.
    cyr = "Итого: 100 руб. №5 Ёё".encode("cp866")
    receipt = b"\x1b@Cafe Norva  \n\x1bt\x11" + cyr + b"\n\x1dV\x00"
    result = print_send(link, "direct:prn-1:1765870000", receipt, transport="windows_queue",
                        queue_name="MICROSOFT print to PDF")
    check(result == {"status": "sent"}, "pdf %r" % result)
    check(stat.S_IMODE(os.stat(PDF).st_mode) == 0o700, "pdf folder private")
    files = os.listdir(PDF)
    check(len(files) == 1 and re.fullmatch(r"\d{8}-\d{6}-directprn-11765870000\.pdf", files[0]), "pdf name %r" % files)
    text = subprocess.run(["/usr/bin/pdftotext", "-layout", os.path.join(PDF, files[0]), "-"], capture_output=True,
                          check=True).stdout.decode("utf-8")
    lines = [l.rstrip(" \f") for l in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    check(lines == ["Cafe Norva", "Итого: 100 руб. №5 Ёё", "-" * 32], "pdf text %r" % lines)

    # A BullZip queue gets rendered pages through lp.
    result = print_send(link, "job-bz", receipt, transport="windows_queue", queue_name="Tickets_BullZip")
    check(result == {"status": "sent"}, "bullzip %r" % result)
    lp_log = read_file("lp.log").decode().splitlines()
    check(re.fullmatch(r"-d\|Tickets_BullZip\|-t\|norva-pos job-bz\|/.+\.pdf", lp_log[-1]), "bullzip lp %r" % lp_log[-1])
    check(read_file("lp.out.%d" % len(lp_log)).startswith(b"%PDF"), "bullzip got a pdf")

    # A stopped queue takes nothing.
    with open(os.path.join(CUPS, "stopped"), "w") as f:
        f.write("Office\n")
    result = print_send(link, "job-paused", data, transport="windows_queue", queue_name="Office")
    check(result == {"status": "failed", "error_code": "queue_paused"}, "paused %r" % result)

    # Unknown requests and bad bodies are answered, and the session goes on.
    reply, _ = link.request("no.such.request", {"x": 1})
    check(reply["type"] == "error" and reply["payload"]["error_code"] == "unknown", "unknown type")
    check(reply["payload"]["in_reply_to"] == reply["id"], "in_reply_to")
    reply, _ = link.request("print.send", "a string")
    check(reply["type"] == "error" and reply["payload"]["error_code"] == "unsupported_format", "string body")

    shutdown(link, adapter)


def scenario_failing_lpadmin(srv, port):
    fresh_cups()
    with open(os.path.join(CUPS, "lpadmin.fail"), "w") as f:
        f.write("lpadmin: Forbidden\n")
    store = os.path.join(WORK, "data2", "windows-printers.db")
    adapter = Adapter(port, store)
    link = session(srv)
    reply, _ = link.request("discover.request", {"scan_usb": True, "scan_network": False, "scan_queues": False,
                                                 "timeout_ms": 10000})
    devices = reply["payload"]["devices"]
    check(len(devices) == 1 and devices[0]["queue_state"] == "unconfigured" and "queue_name" not in devices[0],
          "unconfigured %r" % devices)
    shutdown(link, adapter)


def scenario_kill(srv, port):
    fresh_cups()
    store = os.path.join(WORK, "data3", "windows-printers.db")
    adapter = Adapter(port, store)
    link = session(srv)
    reply, _ = link.request("discover.request", {"scan_usb": True, "scan_network": False, "scan_queues": False,
                                                 "timeout_ms": 10000})
    ref = reply["payload"]["devices"][0]["binding_ref"]
    reader = FIFOReader()
    check(print_send(link, "job-k1", b"k1", binding_ref=ref) == {"status": "sent"}, "k1 sent")
    check(reader.result() == b"k1", "k1 printed")
    adapter.proc.send_signal(signal.SIGKILL)
    adapter.proc.wait(timeout=20)
    link.conn.close()

    adapter = Adapter(port, store)
    link = session(srv)
    check(print_send(link, "job-k1", b"k1", binding_ref=ref) == {"status": "sent"}, "k1 after restart")
    check(nothing_written(), "k1 not printed again")
    # A send killed while the printer does not answer has no attempt recorded: it is sent again, with
    # the copy marker above it, since the adapter cannot tell whether the device printed the first.
    payload = {"transport": "usb", "binding_ref": ref, "payload_base64": base64.b64encode(b"k2").decode(),
               "timeout_ms": 30000, "job_id": "job-k2"}
    link.write("print.send", "k2-msg", payload)
    time.sleep(0.5)
    adapter.proc.send_signal(signal.SIGKILL)
    adapter.proc.wait(timeout=20)
    link.conn.close()
    check(store_rows(store, "SELECT count(*) FROM print_send_state WHERE job_id = 'job-k2'") == [(0,)], "k2 not recorded")

    adapter = Adapter(port, store)
    link = session(srv)
    reader = FIFOReader()
    check(print_send(link, "job-k2", b"k2", binding_ref=ref) == {"status": "sent"}, "k2 sent again")
    check(reader.result() == b"\x1b@\x1ba\x01COPY\n\x1ba\x00k2", "k2 printed as a possible copy")
    check(store_rows(store, "SELECT count(*) FROM print_send_begun") == [(0,)], "no begun send left")
    check(store_rows(store, "SELECT attempts FROM print_send_state WHERE job_id = 'job-k2'") == [(1,)], "k2 attempts")
    shutdown(link, adapter)


def main():
    srv = listen()
    port = srv.getsockname()[1]
    scenario_main(srv, port)
    scenario_failing_lpadmin(srv, port)
    scenario_kill(srv, port)
    print("adapter end-to-end: ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - every failure ends the test with its reason
        print("adapter end-to-end failed: %r" % (e,), file=sys.stderr)
        log = os.path.join(WORK, "adapter.log")
        if os.path.exists(log):
            sys.stderr.write(open(log).read()[-6000:])
        sys.exit(1)
