"""The kills of bench/kill_loss.sh: run from there (it starts the servers).

Each kill: record_engine records the moving screen; 3 to 7 s after its file
appears it gets SIGKILL. The screen shows frame n from start_ns + n periods,
so the instant of the kill is a screen frame number; the file's first picture
carries the number shown when the recording began. Recorded = seconds from
that first picture to the kill; kept = how far the file's video and audio
reach (the first picture at 0).
"""
import argparse
import glob
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import time


def screen_clock(path):
    with open(path) as f:
        m = re.search(r"^ready start_ns=(\d+) period_ns=(\d+)", f.read(), re.M)
    if not m:
        raise SystemExit("the moving screen printed no start instant")
    return int(m.group(1)), int(m.group(2))


def probe(tool, path, fps):
    out = subprocess.run([tool, path, "--screen-fps", "60", "--fps", str(fps), "--codes"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    values = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)
    codes = [int(line.split()[2]) for line in out.stdout.splitlines() if line.startswith("frame ")]
    codes = [c for c in codes if c >= 0]
    if not codes:
        return None
    return {
        "first_code": codes[0],
        "video_end": float(values["video_start"]) + float(values["video_duration"]),
        "audio_end": float(values["audio_start"]) + float(values["audio_duration"]),
    }


def one_kill(args, fps, index, start_ns, period_ns):
    folder = os.path.join(args.out, f"{fps}fps-{index}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    proc = subprocess.Popen([args.engine, "--fps", str(fps), "--bitrate", "15000000", "--height", "0",
                             "--seconds", "60", "--preset", "", "--out", folder],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "stderr.txt"), "w"))
    deadline = time.monotonic() + 20
    while not glob.glob(os.path.join(folder, "*.mp4")) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(random.uniform(3, 7))
    kill_ns = time.monotonic_ns()
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    files = glob.glob(os.path.join(folder, "*.mp4"))
    seen = probe(args.probe, files[0], fps) if files else None
    if seen is None:
        return None
    first_frame_ns = start_ns + seen["first_code"] * period_ns
    recorded = (kill_ns - first_frame_ns) / 1e9
    return recorded, seen["video_end"], seen["audio_end"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--screen", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--kills", type=int, default=10)
    parser.add_argument("--fps", type=int, nargs="+", default=[30, 60])
    args = parser.parse_args()
    start_ns, period_ns = screen_clock(args.screen)
    for fps in args.fps:
        print(f"\n{fps} fps: {args.kills} kills")
        print(f"{'kill':>4} {'recorded s':>10} {'video kept s':>12} {'audio kept s':>12} {'lost s':>7}")
        losses = []
        for i in range(args.kills):
            result = one_kill(args, fps, i, start_ns, period_ns)
            if result is None:
                print(f"{i + 1:>4} {'no playable file':>10}")
                continue
            recorded, video, audio = result
            lost = recorded - min(video, audio)
            losses.append(lost)
            print(f"{i + 1:>4} {recorded:10.2f} {video:12.2f} {audio:12.2f} {lost:7.2f}")
        if losses:
            print(f"lost: mean {statistics.mean(losses):.2f} s, max {max(losses):.2f} s "
                  f"(of the shorter of video and audio)")


if __name__ == "__main__":
    main()
