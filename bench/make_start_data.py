#!/usr/bin/env python3
"""Writes a data folder for timing the window's start: JOBS jobs in
config.json and RECORDS history records in history.json, in the layouts the
program itself writes (records as long as real runs leave them, about 4.7 MB
for 1000).

    make_start_data.py DATA_FOLDER [--jobs N] [--records N]

DATA_FOLDER is the program's data folder ($XDG_CONFIG_HOME/MossGrove). The
jobs' source folders are made, empty, under DATA_FOLDER/../sources, so the
jobs that sync on change start real watchers."""

import argparse
import datetime
import json
import os

STATUSES = ["success", "success", "success", "partial_failure", "failed"]


def job_id(i):
    a = (i * 2654435761) % (1 << 32)
    b = (i * 11400714819323198485) % (1 << 64) % 0x1000000000000
    return f"{a:08x}-d9cb-469f-a165-{b:012x}"


def rfc3339(t):
    # The program's own form: UTC as "+00:00", microseconds when it has any.
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        text += f".{t.microsecond:06d}"
    return text + "+00:00"


def job(i, sources):
    name = f"Projekte {i} \u2013 Fotos"
    return {
        "id": job_id(i),
        "name": name,
        "source_path": os.path.join(sources, f"project-{i}"),
        "destination_path": f"/media/user/Backup Drive/backups/project-{i}",
        "versioning": {"enabled": i % 4 == 1, "max_versions": 5},
        "last_backup": "2026-12-15T07:08:09.123456+00:00",
        "enabled": True,
        # One job in ten follows its folder, one in five runs on a schedule.
        "auto_sync": i % 10 == 3,
        "sync_delay_secs": 30,
        "last_backup_type": "manual",
        "last_auto_sync": None,
        "exclusion_patterns": ["*.tmp", "**/node_modules/**"],
        "schedule": {
            "enabled": i % 5 == 4,
            "schedule_type": ["daily", "weekly", "monthly"][i % 3],
            "time": "02:30",
            "days": [0, 2, 4],
            "day_of_month": 15,
        },
        "last_scheduled_run": None,
        "cloud_destinations": [],
        "compression": i % 3 == 0,
        "encryption_enabled": False,
        "encryption_password_hash": None,
        "verify_after_backup": False,
        "auto_backup_on_connect": False,
    }


def record(i, jobs, now):
    # Most jobs get one record, some several, some none.
    j = (i * 37) % jobs
    started = now - datetime.timedelta(minutes=7 * i)
    status = STATUSES[i % 5]
    errors = []
    if status != "success":
        errors = [f"Failed to copy /home/user/Documents/Projects/project-{j}/locked-{e}.db: "
                  "Permission denied (os error 13)" for e in range(3)]
    return {
        "id": f"{i:08x}-1111-4222-8333-{i * 7919:012x}",
        "jobId": job_id(j),
        "jobName": f"Projekte {j} \u2013 Fotos",
        "startedAt": rfc3339(started),
        "completedAt": rfc3339(started + datetime.timedelta(seconds=42)),
        "durationSecs": 42,
        "backupType": "manual" if i % 3 else "scheduled",
        "status": status,
        "filesCopied": 40 + i % 160,
        "filesSkipped": 1200,
        "errorsCount": len(errors),
        "errorMessages": errors,
        "copiedFiles": [f"/home/user/Documents/Projects/project-{j}/photos/2026/holiday/IMG_{f + i:05}.jpg"
                        for f in range(44)],
        "sourcePath": f"/home/user/Documents/Projects/project-{j}",
        "destinationPath": f"/media/user/Backup Drive/backups/project-{j}",
        "cloudFilesUploaded": 0,
    }


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--records", type=int, default=1000)
    args = ap.parse_args()

    folder = os.path.abspath(args.folder)
    sources = os.path.join(os.path.dirname(folder), "sources")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    for i in range(args.jobs):
        os.makedirs(os.path.join(sources, f"project-{i}"), exist_ok=True)

    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    config = {
        "version": 3,
        "jobs": [job(i, sources) for i in range(args.jobs)],
        "cloud_credentials": {"google_client_id": None, "google_client_secret": None},
        "desktop_notifications": False,
        "upload_speed_limit_kbps": 0,
        "ransomware_protection": True,
    }
    history = {"version": 1, "records": [record(i, args.jobs, now) for i in range(args.records)]}
    write_private(os.path.join(folder, "config.json"), json.dumps(config, indent=2, ensure_ascii=False))
    write_private(os.path.join(folder, "history.json"), json.dumps(history, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
