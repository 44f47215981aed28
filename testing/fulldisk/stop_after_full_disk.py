#!/usr/bin/env python3
"""Stops of the back-end after its disk filled up under load and was freed again.

    stop_after_full_disk.py BUILD_DIR [--runs N] [--size-mb M] [--fill-seconds S]

Runs as root (it mounts a small tmpfs as the back-end's data folder). The back-end of BUILD_DIR (a
plain, AddressSanitizer or ThreadSanitizer build) is started once on the empty folder and stopped, the
demo site is seeded into its database, and then each run:

  starts the back-end on that folder, logs in, and sends a load from several clients at once (orders
  opened and filled, wrong PINs, request bodies of up to the server's bound, metrics scrapes);
  fills the rest of the file system with a file while the load goes on, keeps it full for a while,
  then deletes the file and lets the load go on a little longer;
  stops the back-end with SIGTERM and waits for it.

A run passes when the back-end exits 0 and its output holds no allocator or sanitizer report. Prints a
line per run and a summary; exits 1 when any run failed. The output of a failed run is kept in the
folder it names.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ABORT_MARKS = (
    "corrupted", "double free", "free(): ", "malloc(): ", "munmap_chunk", "Aborted", "terminate called",
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
)
NODE = {"X-Node-Device-ID": "node-1", "X-Client-Device-ID": "pos-1"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException):
        return 0, b""
    finally:
        conn.close()


class Backend:
    def __init__(self, build, folder, port, log_path):
        self.port = port
        config = os.path.join(folder, "config.json")
        with open(config, "w") as f:
            json.dump({
                "POS_HTTP_ADDR": f"127.0.0.1:{port}",
                "POS_SQLITE_PATH": os.path.join(folder, "pos-edge.db"),
                "POS_SQLITE_BACKUP_DIR": os.path.join(folder, "backups"),
                "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": False,
                "POS_LOG_LEVEL": "DEBUG",
            }, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("POS_")}
        env["POS_CONFIG_PATH"] = config
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(build, "bin", "norva-edge-backend")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_healthy(self, bound=120):
        until = time.monotonic() + bound
        while time.monotonic() < until:
            if self.proc.poll() is not None:
                return False
            if request(self.port, "GET", "/health", timeout=2)[0] == 200:
                return True
            time.sleep(0.1)
        return False

    def stop(self, bound=120):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "did not stop"
        finally:
            self.log.close()


def login(port, pin="4821"):
    status, body = request(port, "POST", "/api/v1/auth/pin-login", {"pin": pin}, NODE)
    if status != 201:
        return None
    return json.loads(body)["session"]["id"]


def load(port, session, order, stop, counts, seed):
    """One client: lines added to the open order and right PIN logins (both write to the database),
    wrong PINs, request bodies of up to the server's bound, metrics scrapes."""
    rnd = random.Random(seed)
    staff = dict(NODE, **{"X-Actor-Employee-ID": "emp-1", "X-Session-ID": session or ""})
    big = b'{"pad":"' + b"x" * ((4 << 20) - 64) + b'"}'
    while not stop.is_set():
        what = rnd.randrange(10)
        if what < 4:
            status, _ = request(port, "POST", f"/api/v1/orders/{order}/lines",
                                {"menu_item_id": f"mi-{rnd.randrange(300)}", "quantity": 1}, staff)
        elif what < 5:
            status, _ = request(port, "POST", "/api/v1/auth/pin-login", {"pin": "4821"},
                                dict(NODE, **{"X-Client-Device-ID": f"pos-{rnd.randrange(20)}"}))
        elif what < 7:
            status, _ = request(port, "POST", "/api/v1/auth/pin-login", {"pin": "%04d" % rnd.randrange(10000)},
                                dict(NODE, **{"X-Client-Device-ID": f"hostile-{rnd.randrange(50)}"}))
        elif what < 9:
            status, _ = request(port, "POST", "/api/v1/orders", big, staff, timeout=30)
        else:
            status, _ = request(port, "GET", "/metrics")
        counts[status] = counts.get(status, 0) + 1


def fill(path):
    """Writes a file until the file system is full; its size in MiB."""
    chunk = b"\0" * (1 << 20)
    n = 0
    try:
        with open(path, "wb", buffering=0) as f:
            while True:
                f.write(chunk)
                n += 1
    except OSError:
        pass
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--size-mb", type=int, default=96)
    ap.add_argument("--fill-seconds", type=float, default=3.0)
    ap.add_argument("--clients", type=int, default=6)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        sys.exit("stop_after_full_disk: needs root (it mounts a tmpfs)")

    work = tempfile.mkdtemp(prefix="norva-fulldisk.")
    mnt = os.path.join(work, "data")
    os.makedirs(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={args.size_mb}m,mode=0700", "tmpfs", mnt], check=True)
    failed = 0
    try:
        first = Backend(build, mnt, free_port(), os.path.join(work, "first.log"))
        if not first.wait_healthy():
            first.stop()
            sys.exit("stop_after_full_disk: the first start did not serve; see " + os.path.join(work, "first.log"))
        first.stop()
        seeded = subprocess.run([os.path.join(build, "bin", "norva_bench_site"), "--checks", "10", "--open-orders",
                                 "5", os.path.join(mnt, "pos-edge.db")], capture_output=True, text=True)
        if seeded.returncode != 0:
            sys.exit("stop_after_full_disk: seeding failed: " + seeded.stderr)
        # Each run starts from the seeded folder: what a run's load wrote would fill the small disk.
        seeded_copy = os.path.join(work, "seeded")
        shutil.copytree(mnt, seeded_copy)
        for run in range(1, args.runs + 1):
            for name in os.listdir(mnt):
                path = os.path.join(mnt, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
            shutil.copytree(seeded_copy, mnt, dirs_exist_ok=True)
            log_path = os.path.join(work, f"run-{run}.log")
            b = Backend(build, mnt, free_port(), log_path)
            if not b.wait_healthy():
                rc = b.stop()
                print(f"run {run}: did not serve (status {rc}); see {log_path}", flush=True)
                failed += 1
                continue
            session = login(b.port)
            order = ""
            if not order:
                staff = dict(NODE, **{"X-Actor-Employee-ID": "emp-1", "X-Session-ID": session or ""})
                status, body = request(b.port, "POST", "/api/v1/orders", {"table_id": "tab-1", "guest_count": 2}, staff)
                order = json.loads(body).get("id", "") if status in (200, 201) else ""
                if not order:
                    print(f"run {run}: no order could be opened (status {status}); lines will be refused", flush=True)
            stop = threading.Event()
            counts = {}
            clients = [threading.Thread(target=load, args=(b.port, session, order, stop, counts, run * 100 + i))
                       for i in range(args.clients)]
            for c in clients:
                c.start()
            time.sleep(1.0)
            filler = os.path.join(mnt, "filler")
            filled = fill(filler)
            time.sleep(args.fill_seconds)
            os.remove(filler)
            time.sleep(1.0)
            stop.set()
            for c in clients:
                c.join()
            rc = b.stop()
            with open(log_path, "rb") as f:
                out = f.read().decode(errors="replace")
            marks = [m for m in ABORT_MARKS if m in out]
            full_seen = "database or disk is full" in out or "No space left" in out
            ok = rc == 0 and not marks
            failed += not ok
            print(f"run {run}: status {rc}, filled {filled} MiB, disk-full errors logged: {full_seen}, "
                  f"answers {dict(sorted(counts.items()))}" + ("" if ok else f", FAILED {marks} see {log_path}"),
                  flush=True)
            if ok:
                os.remove(log_path)
    finally:
        subprocess.run(["umount", mnt], check=False)
    print(f"stop_after_full_disk: {args.runs - failed} of {args.runs} stops exited 0 with no report")
    if failed == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"stop_after_full_disk: the failed runs' output is in {work}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
