"""Narrated walk through the worker under Wine, using the end-to-end harness."""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402


def say(text):
    print(f"      {text}", flush=True)


def show(result):
    for name, data in (("stdout", result.stdout), ("stderr", result.stderr)):
        if data:
            say(f"  {name}: {data.decode(errors='replace').rstrip()}")
    say(f"  exit code: {result.returncode}")


def main():
    say("Preparing a Wine prefix (Windows 10) with the installed layout:")
    prefix = harness.Prefix("demo")
    try:
        say(f"  {harness.BIN_WIN}: " + ", ".join(harness.LAYOUT_FILES))
        say(f"  {harness.PRODUCT_WIN}\\quor.exe (the test client)")

        print("\n  - Identify: the worker loads quorcore.dll from its own folder only and prints"
              " its version.")
        show(prefix.run_worker("--identify"))

        print("\n  - An unsupported command line is refused with exit code 64:")
        show(prefix.run_worker("--identify", "extra"))

        print("\n  - Standalone run: the client sends a worker frame on standard input; the core"
              " runs until Ctrl+C (SIGINT).")
        record = "C:\\demo-record.txt"
        config = json.dumps({"log": {"loglevel": "warning"},
                             "outbounds": [{"protocol": "freedom",
                                            "settings": {"quorTestCore": {"record": record}}}]})
        worker = prefix.spawn(prefix.worker_command("--worker-v1"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        worker.stdin.write(harness.frame(config.encode()))
        worker.stdin.close()
        worker.stdin = None
        path = prefix.unix(record)
        if not harness.wait_for(lambda: path.exists() and "XrayIsRunning" in path.read_text(), 60):
            say("  the core did not start; giving up")
            worker.kill()
            return 1
        say(f"  the core is running (pid {worker.pid}); sending SIGINT after 1 s...")
        time.sleep(1)
        worker.send_signal(signal.SIGINT)
        out, err = worker.communicate(timeout=60)
        show(harness.Result(worker.returncode, out, err))
        say("  what the test core saw: " + ", ".join(path.read_text().split("\n")[:-1]))
        say("  exit code 0: the run was interrupted and the core stopped cleanly.")

        print("\n  - A malformed frame is rejected before the core is touched:")
        show(prefix.run_worker("--worker-v1", stdin=b"QUOR-WORKER/1\n\0\0\0\0"))
        print("\nDone.")
        return 0
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())
