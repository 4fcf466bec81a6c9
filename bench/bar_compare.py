#!/usr/bin/python3
"""The through-the-bar recording benchmark's driver (bench/bar_compare.sh
starts the servers, a D-Bus session and any busy loops, then runs this)."""

import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from idle_cost import (BAND, STROKE, MovingScreen, bench_parser, ffmpeg_measured, layer, probe, record,  # noqa: E402
                       show_layer, start_app, stat_of, tree, xserver_pid)
from desktop import Desktop, drag, key, wait_until  # noqa: E402

STROKES_SECONDS = 12.0


def pin(root, cores):
    """Every thread of root's process tree onto cores 0 to cores-1."""
    for pid in tree(root):
        subprocess.run(["taskset", "-a", "-p", "-c", f"0-{cores - 1}", str(pid)], capture_output=True)


def pinned_while(app, cores, stop):
    """Keeps the tree pinned (web processes may start later) until stop is set."""
    while not stop.is_set():
        pin(app.proc.pid, cores)
        stop.wait(1.0)


def ffmpeg(build, work, fps, seconds, band, cores, xserver, during=None):
    """ffmpeg on the same moving screen, while `during` runs (the strokes)."""
    screen = MovingScreen(build, fps, work, band)
    pinning = ["taskset", "-c", f"0-{cores - 1}"] if cores else []
    out = os.path.join(work, f"ffmpeg-{fps}.mp4")
    drawing = threading.Thread(target=during) if during else None
    x0 = stat_of(xserver)[1]
    try:
        if drawing:
            drawing.start()
        values = ffmpeg_measured(build, os.path.join(work, f"ffmpeg-{fps}.measure"), seconds, fps, out, pinning)
    finally:
        if drawing:
            drawing.join()
        screen.stop()
    x = (stat_of(xserver)[1] - x0) / seconds
    return float(values["cpu_seconds"]) / seconds, float(values["stop_to_exit_seconds"]), x, probe(build, out, fps)


def strokes_for(app, seconds):
    def draw():
        show_layer(app)
        end = time.monotonic() + seconds
        i = 0
        while time.monotonic() < end:
            drag([(x, y + 40 * (i % 8)) for x, y in STROKE])
            i += 1
    return draw


def main():
    parser = bench_parser(20.0)
    parser.add_argument("--configs", default="60 30-strokes")
    parser.add_argument("--cores", type=int, default=0)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--cost-scale", default="1")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    xserver = xserver_pid()
    rows = []
    with Desktop(args.work):
        for config in args.configs.split():
            fps = int(config.split("-")[0])
            strokes = config.endswith("strokes")
            band = BAND if strokes else 0
            seconds = max(args.seconds, STROKES_SECONDS + 6) if strokes else args.seconds
            app = start_app(args.build, args.work, f"app-{config}", {"fps": str(fps)})
            stop_pinning = threading.Event()
            pinner = None
            try:
                if args.cores:
                    pinner = threading.Thread(target=pinned_while, args=(app, args.cores, stop_pinning))
                    pinner.start()
                time.sleep(3.0)
                during = strokes_for(app, STROKES_SECONDS) if strokes else None
                figures, p = record(app, args.build, args.work, fps, seconds, during, xserver, band)
                behind = app.stderr().count("encoder behind")
                rows.append((config, "vostrel (bar)", p, figures["tree"], figures["x"], None, behind))
                # ffmpeg beside the program, idle or drawing the same strokes: the same screen to record.
                cpu, stop, x, fp = ffmpeg(args.build, args.work, fps, seconds, band, args.cores, xserver, during)
                if layer(True)():
                    key("alt+p")
                    wait_until("the layer hidden", layer(False))
                rows.append((config, "ffmpeg", fp, cpu, x, stop, None))
            finally:
                stop_pinning.set()
                if pinner:
                    pinner.join()
                app.stop()

    print()
    print(f"Through the control bar: {args.seconds:g} s (30 fps with strokes: {STROKES_SECONDS:g} s of strokes in "
          f"a longer recording), {os.cpu_count()} cores, "
          + (f"pinned to {args.cores} cores" if args.cores else "not pinned")
          + ("; a busy loop on every core" if args.busy else "")
          + (f"; engine costs x {args.cost_scale}" if args.cost_scale != "1" else ""))
    print(open(os.path.join(args.work, "costs.txt")).read().strip())
    print(f"{'config':12} {'recorder':14} {'frames':>7} {'distinct':>8} {'expected':>8} {'distinct %':>10} "
          f"{'cores':>6} {'X':>5} {'stop s':>7} {'behind':>7} {'unread':>7} {'missed':>7} {'repeat':>7}")
    for config, who, p, cpu, x, stop, behind in rows:
        fps = int(config.split("-")[0])
        expected = round(float(p["video_duration"]) * fps)
        print(f"{config:12} {who:14} {p['frames_written']:>7} {p['distinct_frames']:>8} {expected:8d} "
              f"{100 * int(p['distinct_frames']) / max(1, expected):10.1f} {cpu:6.2f} {x:5.2f} "
              f"{'-' if stop is None else f'{stop:.3f}':>7} {'-' if behind is None else behind:>7} "
              f"{p['frames_unreadable']:>7} {p['screen_frames_missed_after_1s']:>7} {p['repeated_frames_after_1s']:>7}")
    print("cores: the recorder's CPU seconds per second (the program: its whole tree, web processes included);")
    print("X: the X server's CPU seconds per second in the same run (1.00: it can do no more, and the screen's own")
    print("updates fall behind);")
    print("behind: 'encoder behind' lines in the program's log; expected: fps x video length; unread: frames whose")
    print("number cannot be read; missed, repeat: screen frames skipped and repeated after the first second.")
    print(f"30-strokes: a band of {BAND} px moving at the top (xcompmgr on Xvfb keeps no whole screen at 30 Hz);")
    print("ffmpeg records beside the program, idle or drawing the same strokes.")


if __name__ == "__main__":
    main()
