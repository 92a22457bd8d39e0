#!/usr/bin/env python3
"""What a device's cloud recording left in the local cloud: the segment
reports the simulator received ("vodCloudStorageReport") and the objects the
object store (nginx) keeps.

  record_check.py watch CONTROL_PORT OBJECTS_DIR
      prints each segment report as it arrives, with what the store holds for
      it, until stopped (SIGTERM);
  record_check.py summary CONTROL_PORT OBJECTS_DIR
      one line: segments stored, seconds, bytes, and whether the stored
      recording decodes cleanly (ffprobe and ffmpeg over each session's
      initialisation segment followed by its media segments); exit status 1
      when no segment was stored or a stored one does not decode;
  record_check.py audit CONTROL_PORT OBJECTS_DIR DEVICE_LOG
      checks the device's own account (its log at information level) against
      the simulator and the store: every segment the device opened was
      reported exactly once, "success" or "failed" (or cancelled by the final
      stop, which reports nothing), the simulator received the same reports,
      and every "success" is stored with the reported size. Prints the
      figures; exit status 1 on any mismatch.
"""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def storage_state(control_port):
    c = http.client.HTTPConnection("127.0.0.1", int(control_port), timeout=10)
    c.request("GET", "/_test/storage")
    r = c.getresponse()
    return json.loads(r.read().decode("utf-8"))


def segment_reports(state):
    """The segment reports in arrival order: dicts of their params (plus the
    client token), channel 0 when "channelID" is absent."""
    reports = []
    for m in state.get("messages", []):
        body = m.get("body")
        if not isinstance(body, dict) or body.get("method") != "vodCloudStorageReport":
            continue
        p = dict(body.get("params") or {})
        p.setdefault("channelID", 0)
        p["clientToken"] = body.get("clientToken", "")
        reports.append(p)
    return reports


def stored_objects(objects_dir):
    """Relative path -> size of every stored object."""
    found = {}
    for base, _, files in os.walk(objects_dir):
        for f in files:
            full = os.path.join(base, f)
            found[os.path.relpath(full, objects_dir)] = os.path.getsize(full)
    return found


def find_object(objects, channel, name):
    suffix = "ch%s/%s" % (channel, name)
    for path, size in objects.items():
        if path.endswith("/" + suffix) or path == suffix:
            return path, size
    return None, None


def file_base(segment_name):
    """"<file base>_<start s>.m4s" -> file base."""
    return segment_name.rsplit("_", 1)[0]


def describe(report, objects):
    path, size = find_object(objects, report["channelID"], report.get("segmentName", ""))
    stored = "stored, %d bytes" % size if path else "not stored"
    return "cloud: channel %s segment %s reported %s (%.1f s, %s bytes%s); %s" % (
        report["channelID"], report.get("segmentName", ""), report.get("uploadStatus"),
        report.get("durationMs", 0) / 1000.0, report.get("segmentSize", 0),
        ", last of its recording" if report.get("isFinalSegment") == "true" else "", stored)


def watch(control_port, objects_dir):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    shown = 0
    while True:
        try:
            reports = segment_reports(storage_state(control_port))
        except (OSError, ValueError):
            reports = []
        if len(reports) > shown:
            objects = stored_objects(objects_dir)
            for r in reports[shown:]:
                print(describe(r, objects), flush=True)
            shown = len(reports)
        time.sleep(0.5)


def stored_segments(reports, objects):
    """(report, path, size) of the successful reports whose object is stored,
    one per object (the last report of a name wins, as its upload did)."""
    out = {}
    for r in reports:
        if r.get("uploadStatus") != "success":
            continue
        path, size = find_object(objects, r["channelID"], r.get("segmentName", ""))
        if path:
            out[path] = (r, path, size)
    return list(out.values())


def decode_check(objects_dir, stored):
    """Plays each session's initialisation segment followed by its stored
    segments through ffprobe and ffmpeg. (seconds of media, problems); the
    seconds are the reported durations (a recording's timeline starts where
    its first segment does, not at 0)."""
    sessions = {}
    for r, path, _ in stored:
        key = (os.path.dirname(path), file_base(r["segmentName"]))
        sessions.setdefault(key, []).append((r.get("startTime", 0), path))
    seconds = sum(r.get("durationMs", 0) for r, _, _ in stored) / 1000.0
    problems = []
    for (folder, base), parts in sorted(sessions.items()):
        init = os.path.join(objects_dir, folder, "init_%s.mp4" % base)
        if not os.path.exists(init):
            problems.append("no initialisation segment for %s" % base)
            continue
        with tempfile.NamedTemporaryFile(suffix=".mp4") as whole:
            for piece in [init] + [os.path.join(objects_dir, p) for _, p in sorted(parts)]:
                with open(piece, "rb") as f:
                    whole.write(f.read())
            whole.flush()
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    whole.name], capture_output=True, text=True)
            decode = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", whole.name, "-f", "null",
                                     "-"], capture_output=True, text=True)
            codecs = probe.stdout.split()
            if probe.returncode != 0 or "h264" not in codecs or "aac" not in codecs:
                problems.append("ffprobe: %s" % (probe.stderr.strip() or "streams %s" % codecs)[:200])
            if decode.returncode != 0 or decode.stderr.strip():
                problems.append("ffmpeg: %s" % (decode.stderr.strip() or "exit %d" % decode.returncode)[:200])
    return seconds, problems


def summary(control_port, objects_dir):
    reports = segment_reports(storage_state(control_port))
    objects = stored_objects(objects_dir)
    stored = stored_segments(reports, objects)
    failed = sum(1 for r in reports if r.get("uploadStatus") != "success")
    seconds, problems = decode_check(objects_dir, stored) if stored else (0.0, [])
    verdict = "decodes cleanly" if stored and not problems else (
        "nothing to decode" if not stored else "does NOT decode cleanly: " + "; ".join(problems))
    print("recording: %d segment%s stored (%d reported failed), %.1f s, %d bytes, %s" % (
        len(stored), "" if len(stored) == 1 else "s", failed, seconds, sum(s for _, _, s in stored), verdict))
    return 0 if stored and not problems else 1


# The device's lines (information level) about its segments.
_OPENED = re.compile(r"segment start\|name:([^|\s]+)")
_REPORTED = re.compile(r"-channel_id:(\d+)\|name:([^|\s]+)\|success:(\d)\|")
_CANCELLED = re.compile(r"skip report for canceled seg\|name:([^|\s]+)")
_REPLY_FAILED = re.compile(r"report reply fail\|channel_id:\d+\|name:([^|\s]+)")


def audit(control_port, objects_dir, device_log):
    with open(device_log, errors="replace") as f:
        text = f.read()
    # Per segment name (two segments opened in the same second share one).
    opened = {}
    for name in _OPENED.findall(text):
        opened[name] = opened.get(name, 0) + 1
    device = {}  # name -> [(channel, success)] in report order
    for channel, name, success in _REPORTED.findall(text):
        device.setdefault(name, []).append((int(channel), success == "1"))
    cancelled = {}
    for name in _CANCELLED.findall(text):
        cancelled[name] = cancelled.get(name, 0) + 1
    reply_failed = _REPLY_FAILED.findall(text)
    reports = segment_reports(storage_state(control_port))
    objects = stored_objects(objects_dir)
    cloud = {}  # name -> {client token: report}
    for r in reports:
        cloud.setdefault(r.get("segmentName", ""), {})[r["clientToken"]] = r

    problems = []
    for name, n in sorted(opened.items()):
        settled = len(device.get(name, [])) + cancelled.get(name, 0)
        if settled < n:
            problems.append("lost (opened %d, reported or cancelled %d): %s" % (n, settled, name))
        elif settled > n:
            problems.append("reported twice (opened %d, reported or cancelled %d): %s" % (n, settled, name))
    for name, flags in sorted(device.items()):
        got = list(cloud.get(name, {}).values())
        if sorted(r.get("uploadStatus") == "success" for r in got) != sorted(ok for _, ok in flags):
            problems.append("the cloud received %s for %s, the device reported %s" % (
                [r.get("uploadStatus") for r in got], name, ["success" if ok else "failed" for _, ok in flags]))
            continue
        sizes = [r.get("segmentSize") for r in got if r.get("uploadStatus") == "success"]
        if sizes:
            path, size = find_object(objects, flags[0][0], name)
            if not path:
                problems.append("reported success, not stored: %s" % name)
            elif size not in sizes:
                problems.append("stored %d bytes, reported %s: %s" % (size, sizes, name))
    for name in sorted(set(cloud) - set(device)):
        problems.append("received by the cloud, never reported by the device: %s" % name)

    successes = sum(ok for flags in device.values() for _, ok in flags)
    failures = sum(not ok for flags in device.values() for _, ok in flags)
    shared = sum(n - 1 for n in opened.values() if n > 1)
    resends = len(reports) - sum(len(v) for v in cloud.values())
    stored = stored_segments(reports, objects)
    # A segment whose upload reached the store though the device saw it fail
    # (an answer lost on the way back) is no loss; it is only counted.
    unreported = {p for p in objects if p.endswith(".m4s")} - {p for _, p, _ in stored}
    seconds, decode_problems = decode_check(objects_dir, stored) if stored else (0.0, [])
    problems += decode_problems
    print("segments:     %d opened (%d sharing a name with another), %d reported success (stored: %d objects, "
          "%d bytes, %.1f s, %s), %d reported failed, %d cancelled by the final stop; "
          "%d stored without a success report" % (
              sum(opened.values()), shared, successes, len(stored), sum(size for _, _, size in stored), seconds,
              "decode cleanly" if not decode_problems else "decode with errors", failures,
              sum(cancelled.values()), len(unreported)))
    print("reports:      %d received by the cloud (%d resends of a report), %d report replies failed on the device" % (
        len(reports), resends, len(reply_failed)))
    if problems:
        print("PROBLEMS (%d):" % len(problems))
        for p in problems[:40]:
            print("  " + p)
    return 1 if problems or not stored else 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "watch":
        watch(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "summary":
        return summary(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "audit":
        return audit(argv[2], argv[3], argv[4])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
