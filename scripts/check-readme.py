#!/usr/bin/env python3
"""Holds README.md to the code it describes.

  check-readme.py keys SOURCE_DIR
      Every configuration key the programs read (each "POS_*", "WINDOWS_PRINTERS_*" and "NORVA_*"
      string in the production sources) has a row in one of the README's configuration tables, and
      every key those tables name is still read somewhere.

  check-readme.py demo SOURCE_DIR BUILD_DIR
      Runs the shell blocks of the README's demo walk-through (the ```sh blocks between the markers
      "<!-- demo:begin -->" and "<!-- demo:end -->") in order, in one bash, from a scratch copy of the
      layout the README assumes (the checkout's build/bin), and fails on the first command that fails.
      The copy's path is some hundred characters long, as a checkout deep in a home folder may be:
      the walk-through's runtime folder ("$PWD/demo/run") is then too long for a socket address.
      The walk-through's port (the one its POS_HTTP_ADDR names) is replaced by a free port of this
      machine, so that it runs beside a node that serves the README's port. The back-end the
      walk-through starts is stopped at the end, however it ends.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KEY = re.compile(r'"((?:POS|WINDOWS_PRINTERS|NORVA)_[A-Z0-9_]*[A-Z0-9])"')
# Strings of that shape that are not settings a program reads.
NOT_KEYS = {
    "POS_TELEGRAM_MOVED_TO_CLOUD",  # the error code of the start-up warning about the Telegram keys
}
PRODUCTION_ROOTS = ("backend", "adapter", "common")
# The length of the path the demo walk-through runs from.
DEMO_PATH_LENGTH = 100


def production_sources(root: Path):
    for top in PRODUCTION_ROOTS:
        for path in (root / top).rglob("*"):
            if path.suffix not in (".cpp", ".h", ".inc") or not path.is_file():
                continue
            rel = path.relative_to(root).parts
            if "testing" in rel or path.name.endswith("_test.cpp") or path.name.endswith("_fixture.h"):
                continue
            yield path


def keys_in_code(root: Path):
    found = {}
    for path in production_sources(root):
        for match in KEY.finditer(path.read_text(encoding="utf-8", errors="replace")):
            key = match.group(1)
            if key not in NOT_KEYS:
                found.setdefault(key, path.relative_to(root))
    return found


def keys_in_readme(text: str):
    """The keys named in the first cell of a table row under the heading "## Configuration"."""
    keys = set()
    section = re.search(r"^## Configuration\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        return keys
    for line in section.group(1).splitlines():
        if not line.startswith("|"):
            continue
        first = line.split("|")[1]
        keys.update(re.findall(r"`((?:POS|WINDOWS_PRINTERS|NORVA)_[A-Z0-9_]+)`", first))
    return keys


def check_keys(root: Path) -> int:
    code = keys_in_code(root)
    readme = keys_in_readme((root / "README.md").read_text(encoding="utf-8"))
    missing = sorted(set(code) - readme)
    stale = sorted(readme - set(code))
    for key in missing:
        print(f"README.md: the configuration tables have no row for {key} (read in {code[key]})")
    for key in stale:
        print(f"README.md: the configuration tables name {key}, which no program reads")
    if missing or stale:
        return 1
    print(f"README.md: all {len(code)} configuration keys have their row")
    return 0


def demo_script(text: str) -> str:
    part = re.search(r"<!-- demo:begin -->(.*?)<!-- demo:end -->", text, re.S)
    if not part:
        raise SystemExit("README.md: no demo walk-through between <!-- demo:begin --> and <!-- demo:end -->")
    blocks = re.findall(r"^```sh\n(.*?)^```", part.group(1), re.S | re.M)
    if not blocks:
        raise SystemExit("README.md: the demo walk-through holds no ```sh block")
    return "\n".join(blocks)


def free_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def on_port(script: str, port: int) -> str:
    """The walk-through with its port (the one POS_HTTP_ADDR names) replaced by the port given."""
    named = re.search(r"POS_HTTP_ADDR=[^\s:]*:(\d+)", script)
    if not named:
        raise SystemExit("README.md: the demo walk-through sets no POS_HTTP_ADDR with a port")
    return re.sub(r"(?<=:)" + named.group(1) + r"\b", str(port), script)


def long_folder(base: Path, length: int) -> Path:
    """A new folder below base whose path is length characters long (at least base's and one more)."""
    room = max(length - len(str(base)) - 1, 1)
    folder = base / ("checkout-" + "x" * room)[:room]
    folder.mkdir()
    return folder


def short_pipe_files() -> set:
    """The sockets and claim lock files of the user's short pipe folder that stand for a long runtime
    folder."""
    folder = Path(f"/tmp/norva-pipes-{os.getuid()}")
    return set(folder.glob("+*.sock*")) if folder.is_dir() else set()


def check_demo(root: Path, build: Path) -> int:
    port = free_port()
    files_before = short_pipe_files()
    script = on_port(demo_script((root / "README.md").read_text(encoding="utf-8")), port)
    with tempfile.TemporaryDirectory(prefix="norva-readme-demo.") as scratch:
        work = long_folder(Path(scratch), DEMO_PATH_LENGTH)
        # The walk-through runs from the checkout: build/bin holds the programs, and what it makes
        # (its data folder) lands beside them, here in the scratch copy.
        (work / "build").mkdir()
        os.symlink(build / "bin", work / "build" / "bin")
        body = "set -euo pipefail\nset -x\n" + script + "\n"
        proc = subprocess.Popen(["bash", "-c", body], cwd=work, start_new_session=True)
        try:
            status = proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            status = 124
        finally:
            # Whatever the walk-through started (the back-end) goes with it.
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            # ... and has ended (as "kill $backend" lets it end: it cleans up as it stops).
            for _ in range(300):
                try:
                    os.killpg(proc.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            # The walk-through says that removing its folder removes all it made: a socket or lock
            # file the back-end left for its scratch runtime folder in the short folder is a failure
            # (and goes with the copy).
            left = sorted(str(f) for f in short_pipe_files() - files_before)
            for f in left:
                Path(f).unlink(missing_ok=True)
        if status != 0:
            print(f"README.md: the demo walk-through failed (exit status {status}, on port {port}, from {work})")
            return 1
        if left:
            print(f"README.md: the demo walk-through left {', '.join(left)} behind, outside the folders it removes")
            return 1
    print(f"README.md: the demo walk-through ran as written (on port {port}, from a path of {len(str(work))} characters)")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "keys":
        return check_keys(Path(argv[2]))
    if len(argv) >= 4 and argv[1] == "demo":
        if not shutil.which("curl"):
            print("curl is missing")
            return 1
        return check_demo(Path(argv[2]), Path(argv[3]).resolve())
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
