#!/usr/bin/python3
"""The idle-cost benchmark's driver (bench/idle_cost.sh starts the servers and
a D-Bus session, then runs this). Starts the real program on the desktop the
end-to-end tests use and measures it from /proc: the CPU of the program's
whole process tree and of the X server over a window of time, and the peak of
the tree's summed resident memory, sampled through the window."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import controls  # noqa: E402
from desktop import Desktop, Vostrel, app_windows, drag, key, wait_until, window_info  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
SCREEN_W, SCREEN_H = 1920, 1080
BAR_X, BAR_Y = (SCREEN_W - 600) // 2, 20
# Away from the moving screen's frame code (the top-left 1000 x 120 pixels).
# The moving band of the 30 fps recordings: xcompmgr on Xvfb cannot keep a
# whole screen changing 30 times a second on screen, a band it can.
BAND = 200
STROKE = [(500 + 20 * i, 500 + 8 * i) for i in range(30)]


def stat_of(pid):
    """(ppid, cpu seconds) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / HZ


def tree(root):
    """The pids of root and all its descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = stat_of(int(name))
            if st:
                children.setdefault(st[0], []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_of(pids):
    return {pid: st[1] for pid in pids if (st := stat_of(pid))}


class Window:
    """CPU and peak memory over a stretch of time: the tree's CPU counts every
    process of the tree at the end (one born meanwhile from zero)."""

    def __init__(self, root, xserver, action=None, seconds=10.0):
        self.root, self.xserver, self.action, self.seconds = root, xserver, action, seconds

    def run(self):
        before = cpu_of(tree(self.root))
        x0 = stat_of(self.xserver)[1]
        load0 = os.getloadavg()[0]
        start = time.monotonic()
        peak, peak_parts = 0.0, []
        if self.action:
            self.action()
        while True:
            pids = tree(self.root)
            parts = [(name_of(p), rss_mb(p)) for p in pids]
            total = sum(mb for _, mb in parts)
            if total > peak:
                peak, peak_parts = total, parts
            left = start + self.seconds - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(0.25, left))
        elapsed = time.monotonic() - start
        after = cpu_of(tree(self.root))
        x1 = stat_of(self.xserver)[1]
        used = sum(cpu - before.get(pid, 0.0) for pid, cpu in after.items())
        return {
            "tree": used / elapsed,
            "x": (x1 - x0) / elapsed,
            "rss": peak,
            "parts": sorted(peak_parts, key=lambda p: -p[1]),
            "load": (load0 + os.getloadavg()[0]) / 2,
        }


def bar_info(app):
    return window_info(app.main())


def bar_shown(app):
    info = bar_info(app)
    return info and info["mapped"] and (info["x"], info["y"]) == (BAR_X, BAR_Y)


def bar_hidden(app):
    info = bar_info(app)
    return info is not None and not info["mapped"]


def layer(shown):
    def check():
        wid = app_windows().get("drawing")
        info = window_info(wid) if wid else None
        return info and info["mapped"] == shown and info
    return check


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def recordings(folder):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".mp4")) if os.path.isdir(
        folder) else []


def finalized(path):
    return subprocess.run(["ffprobe", "-v", "error", path], capture_output=True).returncode == 0


def probe(build, path, fps):
    out = subprocess.run([os.path.join(build, "bench", "mp4_probe"), path, "--screen-fps", str(fps), "--fps",
                          str(fps)], capture_output=True, text=True, check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def press_record(app):
    if not bar_shown(app):
        key("alt+m")
        wait_until("the bar", lambda: bar_shown(app))
        time.sleep(0.5)
    click(*controls.bar_control(app.main(), "record"))


class MovingScreen:
    def __init__(self, build, fps, work, band=0):
        self.log = open(os.path.join(work, f"moving_screen-{fps}.txt"), "w+")
        self.proc = subprocess.Popen([os.path.join(build, "bench", "moving_screen"), "--fps", str(fps), "--below",
                                      "1", "--height", str(band)], stdout=self.log, stderr=self.log)
        wait_until("the moving screen", lambda: open(self.log.name).read().startswith("ready"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


def record(app, build, work, fps, seconds, during=None, xserver=None, band=0):
    """One recording through the control bar over the moving screen (the
    whole screen, or a band at its top); returns the tree's window figures
    and the probe of the file."""
    folder = app.chosen_folder
    done_before = set(recordings(folder))
    screen = MovingScreen(build, fps, work, band)
    try:
        press_record(app)
        wait_until("the recording to start", lambda: set(recordings(folder)) - done_before, timeout=20)
        if bar_shown(app):
            key("alt+m")
            wait_until("the bar to slide out", lambda: bar_hidden(app))
        figures = Window(app.proc.pid, xserver, during, seconds).run()
        if layer(True)():
            key("alt+p")
            wait_until("the layer hidden", layer(False))
        press_record(app)
        made = wait_until("the finished recording",
                          lambda: [f for f in set(recordings(folder)) - done_before if finalized(f)], timeout=60)
    finally:
        screen.stop()
    if bar_shown(app):
        key("alt+m")
        wait_until("the bar to slide out", lambda: bar_hidden(app))
    return figures, probe(build, made[0], fps)


def ffmpeg_measured(build, measure, seconds, fps, out, pinning=()):
    """ffmpeg x11grab + pulse at the program's settings for `seconds`, measured
    by run_measured into `measure`; returns its key=value figures."""
    subprocess.run([os.path.join(build, "bench", "run_measured"), "--out", measure, "--stop-after", str(seconds),
                    "--signal", "INT", "--", *pinning, "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                    "-y", "-f", "x11grab", "-framerate", str(fps), "-video_size", f"{SCREEN_W}x{SCREEN_H}", "-i",
                    os.environ["DISPLAY"] + "+0,0", "-f", "pulse", "-i", "test_speakers.monitor", "-c:v", "libx264",
                    "-preset", "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p", "-b:v", "15000000", "-c:a",
                    "aac", "-b:a", "128k", out], check=True, capture_output=True)
    return dict(line.split("=", 1) for line in open(measure).read().splitlines() if "=" in line)


def ffmpeg_1080p60(build, work, seconds):
    """ffmpeg at the program's 1080p60 settings, for its peak RSS."""
    screen = MovingScreen(build, 60, work)
    try:
        values = ffmpeg_measured(build, os.path.join(work, "ffmpeg.measure"), seconds, 60,
                                 os.path.join(work, "ffmpeg.mp4"))
    finally:
        screen.stop()
    return int(values["peak_rss_kb"]) / 1024


def xserver_pid():
    """The X server of $DISPLAY, from its lock file."""
    with open(f"/tmp/.X{os.environ['DISPLAY'].lstrip(':')}-lock") as f:
        return int(f.read().strip())


def bench_parser(seconds):
    """The options every desktop benchmark takes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, default=seconds)
    return parser


def start_app(build, work, name, settings):
    app = Vostrel(os.path.join(build, "vostrel"), os.path.join(work, name))
    app.chosen_folder = os.path.join(app.root, "recordings")
    os.makedirs(app.chosen_folder, exist_ok=True)
    app.write_settings(dict(settings, savePath=app.chosen_folder))
    return app.start()


def show_layer(app):
    key("alt+p")
    wait_until("the drawing layer", layer(True))
    wait_until("the bar to slide out when drawing starts", lambda: bar_hidden(app))


def states(app, xserver, seconds, settle):
    """The four idle states, in order; returns {state: figures}."""
    out = {}
    time.sleep(settle)
    out["hidden"] = Window(app.proc.pid, xserver, None, seconds).run()
    key("alt+m")
    wait_until("the bar", lambda: bar_shown(app))
    time.sleep(settle)
    out["control bar shown"] = Window(app.proc.pid, xserver, None, seconds).run()
    key("alt+m")
    wait_until("the bar to slide out", lambda: bar_hidden(app))
    show_layer(app)
    time.sleep(settle)
    out["layer shown, empty"] = Window(app.proc.pid, xserver, None, seconds).run()
    # The default lifetime is 5 s: a stroke at the start and one at 5 s keep
    # one stroke drawn, shown and fading through the window.
    def strokes():
        drag(STROKE)
    def two_strokes():
        strokes()
        time.sleep(max(0.0, 5.0 - 0.8))
        strokes()
    out["layer, one stroke fading"] = Window(app.proc.pid, xserver, two_strokes, seconds).run()
    key("alt+p")
    wait_until("the layer hidden", layer(False))
    return out


def main():
    parser = bench_parser(10.0)
    parser.add_argument("--record-seconds", type=float, default=20.0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--states-only", action="store_true", help="no recordings, no ffmpeg")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    xserver = xserver_pid()
    rows = []
    with Desktop(args.work):
        for run_no in range(args.repeat):
            app = start_app(args.build, args.work, f"run{run_no}-30", {"fps": "30"})
            try:
                figures = states(app, xserver, args.seconds, settle=3.0)
                if args.states_only:
                    rows.append((figures, None, None, None, None))
                    continue
                rec_off, probe_off = record(app, args.build, args.work, 30, 8.0, None, xserver, BAND)

                def layer_and_stroke():
                    show_layer(app)
                    drag(STROKE)
                rec_on, probe_on = record(app, args.build, args.work, 30, 8.0, layer_and_stroke, xserver, BAND)
                time.sleep(3.0)
                figures["hidden, after the recordings"] = Window(app.proc.pid, xserver, None, args.seconds).run()
            finally:
                app.stop()
            if args.states_only:
                continue
            app60 = start_app(args.build, args.work, f"run{run_no}-60", {"fps": "60"})
            try:
                time.sleep(3.0)
                rec60, probe60 = record(app60, args.build, args.work, 60, args.record_seconds, None, xserver)
            finally:
                app60.stop()
            ffmpeg_rss = ffmpeg_1080p60(args.build, args.work, args.record_seconds)
            rows.append((figures, (rec_off, probe_off), (rec_on, probe_on), (rec60, probe60), ffmpeg_rss))

    print()
    print(f"Idle-cost benchmark: {args.seconds:g} s per state, Xvfb {SCREEN_W}x{SCREEN_H} with openbox, xcompmgr, "
          f"trayer; {os.cpu_count()} cores (shared machine: load average given per row)")
    print(f"{'state':34} {'tree cores':>10} {'X cores':>8} {'tree+X':>7} {'tree peak MB':>12} {'load':>5}")
    for run_no, (figures, off, on, rec60, ffmpeg_rss) in enumerate(rows):
        for state, f in figures.items():
            print(f"{state:34} {f['tree']:10.3f} {f['x']:8.3f} {f['tree'] + f['x']:7.3f} {f['rss']:12.0f} "
                  f"{f['load']:5.1f}")
        if off is None:
            print()
            continue
        for label, (f, p) in (("recording 30 fps, layer off", off), ("recording 30 fps, layer + stroke", on),
                              ("recording 1080p60", rec60)):
            print(f"{label:34} {f['tree']:10.3f} {f['x']:8.3f} {f['tree'] + f['x']:7.3f} {f['rss']:12.0f} "
                  f"{f['load']:5.1f}")
        print(f"{'ffmpeg 1080p60 peak RSS':34} {'':10} {'':8} {'':7} {ffmpeg_rss:12.0f}")
        print()
        print(f"{'recording':34} {'frames':>7} {'distinct':>8} {'expected':>8} {'distinct %':>10}")
        for label, (f, p), fps in (("30 fps, layer off", off, 30), ("30 fps, layer on + stroke", on, 30),
                                   ("1080p60", rec60, 60)):
            expected = round(float(p["video_duration"]) * fps)
            print(f"{label:34} {p['frames_written']:>7} {p['distinct_frames']:>8} {expected:8d} "
                  f"{100 * int(p['distinct_frames']) / max(1, expected):10.1f}")
        print()
        print("tree at its peak, hidden state: " + ", ".join(
            f"{n} {mb:.0f}" for n, mb in figures["hidden"]["parts"] if mb >= 1))
        print("tree at its peak, 1080p60 recording: " + ", ".join(
            f"{n} {mb:.0f}" for n, mb in rec60[0]["parts"] if mb >= 1))
        print()
    print("tree: the program and every descendant (web, network processes); X: the X server. tree peak: the")
    print("highest sum of the tree's resident memory sampled every 0.25 s. One stroke fading: a stroke drawn at the")
    print("start and one 5 s later (lifetime 5 s). Recordings: through the control bar over a moving screen that")
    print(f"numbers its frames (30 fps: a band of {BAND} px at the top, 1080p60: the whole screen); distinct % =")
    print("distinct frame numbers / (fps x video length).")
    print("Targets: layer shown and empty <= 0.05 core tree + X; distinct >= 97 % with the layer on; tree idle")
    print("(hidden) <= 400 MB; tree during 1080p60 <= ffmpeg's peak RSS.")


if __name__ == "__main__":
    main()
