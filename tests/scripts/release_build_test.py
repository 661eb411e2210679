#!/usr/bin/env python3
"""The release build users run, end to end: a job made, backed up, verified
and restored through that build's own mossgrove-invoke, over a data folder of
its own in a temporary folder that is removed afterwards.

    release_build_test.py RELEASE-BUILD-FOLDER

The folder is the one `make build` fills (`make test` builds it first); a
build with the test hooks is refused, as is a missing one.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def fail(text):
    print("release_build_test: " + text, file=sys.stderr)
    sys.exit(1)


def cache_value(build, name):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


class Invoker:
    def __init__(self, binary, env):
        self.binary = binary
        self.env = env

    def __call__(self, command, args):
        """Runs one command; gives its answer and the events it emitted. An
        error answer ends the test."""
        done = subprocess.run([self.binary, command, json.dumps(args)], env=self.env,
                              capture_output=True, text=True, timeout=600)
        lines = [l for l in done.stdout.splitlines() if l.startswith("{")]
        if not lines:
            fail(f"{command} gave no answer (exit {done.returncode}): {done.stdout}{done.stderr}")
        answer = json.loads(lines[-1])
        if "error" in answer or done.returncode != 0:
            fail(f"{command} failed (exit {done.returncode}): {answer.get('error')}")
        events = []
        for line in done.stderr.splitlines():
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict) and "event" in message:
                events.append(message)
        return answer["ok"], events


def only_event(events, name):
    found = [e["payload"] for e in events if e["event"] == name]
    if len(found) != 1:
        fail(f"expected one {name} event, got {len(found)}: {events}")
    return found[0]


def tree(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root)] = f.read()
    return out


def main():
    if len(sys.argv) != 2:
        fail("usage: release_build_test.py RELEASE-BUILD-FOLDER")
    build = os.path.abspath(sys.argv[1])
    binary = os.path.join(build, "mossgrove-invoke")
    if not os.access(binary, os.X_OK):
        fail(f"no release build at {build} (make build first)")
    if cache_value(build, "CMAKE_BUILD_TYPE") != "Release":
        fail(f"{build} is not a Release build")
    if (cache_value(build, "MOSSGROVE_TEST_HOOKS") or "OFF").upper() in ("ON", "1", "TRUE", "YES"):
        fail(f"{build} is built with the test hooks")

    work = tempfile.mkdtemp(prefix="mossgrove-release-")
    try:
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"))
        invoke = Invoker(binary, env)
        src = os.path.join(work, "src")
        files = {
            "notes.txt": b"release notes\n",
            "photos/2024/beach.jpg": bytes(range(256)) * 300,
            "empty.dat": b"",
            "deep/a/b/c/d.bin": os.urandom(3 * 1024 * 1024 + 17),
        }
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)) or src, exist_ok=True)
            with open(os.path.join(src, rel), "wb") as f:
                f.write(data)
        dst = os.path.join(work, "dst")

        job, _ = invoke("create_job", {"name": "release", "sourcePath": src, "destinationPath": dst})
        job["exclusion_patterns"] = []
        invoke("update_job", {"job": job})

        _, events = invoke("start_backup", {"jobId": job["id"]})
        done = only_event(events, "backup-complete")
        if done.get("status") != "success" or done.get("filesCopied") != len(files):
            fail(f"the backup did not copy every file: {done}")

        result, _ = invoke("verify_backup", {"jobId": job["id"]})
        if (result["total"], result["verifiedOk"], result["mismatched"], result["missing"]) != (len(files), len(files), 0, 0):
            fail(f"the verification of a fresh backup: {result}")

        out = os.path.join(work, "out")
        os.makedirs(out)
        _, events = invoke("start_restore", {"jobId": job["id"], "restoreTo": out, "conflictResolution": "overwrite_all"})
        done = only_event(events, "restore-complete")
        if done.get("status") != "success" or done.get("filesRestored") != len(files):
            fail(f"the restore did not bring every file back: {done}")
        if tree(out) != files:
            fail(f"the restored files differ from the source: {sorted(tree(out))}")

        # A damaged copy is found by the verification.
        with open(os.path.join(dst, "notes.txt"), "r+b") as f:
            f.write(b"R")
        result, _ = invoke("verify_backup", {"jobId": job["id"]})
        if (result["mismatched"], result["mismatchedFiles"]) != (1, ["notes.txt"]):
            fail(f"the verification missed a damaged copy: {result}")
        print(f"release build {build}: backup, verification and restore of {len(files)} files")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
