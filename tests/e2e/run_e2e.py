#!/usr/bin/python3
"""End-to-end tests: the real vostrel binary on the test X display with a
window manager, a compositing manager and a tray host, driven with XTest keys
and clicks and checked by its windows, its stderr and its files.

Usage: run_e2e.py BINARY [ARTIFACTS_DIR] [SCENARIO…]
Needs DISPLAY, PULSE_SERVER and a D-Bus session (scripts/test provides them).
Screenshots of every step go to ARTIFACTS_DIR/<scenario>/."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import controls  # noqa: E402
from desktop import (APP_ID, Desktop, Failure, Vostrel, app_windows, click, drag, key,  # noqa: E402
                     new_root, pixel, remove, run, wait_until, window_info, windows_named)
from screen_watch import ScreenWatch  # noqa: E402

SCREEN_W, SCREEN_H = 1920, 1080
BAR_X, BAR_Y = (SCREEN_W - 600) // 2, 20
ACCENT = (255, 71, 87)

# Lines the platform prints on every start and that say nothing about vostrel.
HARMLESS_STDERR = ("Gtk-WARNING", "Gdk-WARNING", "dbind-WARNING", "a11y", "libEGL", "MESA", "Fontconfig")
# Diagnostics a recording writes by design: the page reopens the system-audio
# device as soon as a recording has started.
RECORDING_STDERR = ("Sys Audio hot-swap → ", "Mic hot-swap → ")
# An encoder that falls behind on a loaded machine drops frames and says so,
# at most once a second: that report alone is no fault of a recording.
DROPPED_FRAMES = re.compile(r'^Video WriteSample error \(ts=\d+\): .*"encoder behind, \d+ frames? dropped"')

SCENARIOS = []


def scenario(timeout, own_process=False):
    """Registers a scenario. It gets a started vostrel and its screenshot
    steps, or with own_process the binary's path and the steps, to start the
    program itself."""
    def register(fn):
        SCENARIOS.append((fn.__name__, fn, timeout, own_process))
        return fn
    return register


class Step:
    """Screenshots of one scenario, numbered in order."""

    def __init__(self, folder):
        self.folder = folder
        self.n = 0
        os.makedirs(folder, exist_ok=True)

    def shot(self, name, settle=0.4):
        """Screenshot of the whole screen once the compositor has painted
        the last change (settle 0 for shots taken while polling)."""
        time.sleep(settle)
        self.n += 1
        path = os.path.join(self.folder, f"{self.n:02d}-{name}.png")
        run("import", "-window", "root", path)
        return path


def expect(cond, message):
    if not cond:
        raise Failure(message)


def unexpected_stderr(text, expected=()):
    return [line for line in text.splitlines()
            if line.strip() and not any(h in line for h in HARMLESS_STDERR) and not line.startswith(expected)]


def bar(app):
    return window_info(app.main())


def bar_shown(app):
    info = bar(app)
    return info and info["mapped"] and info["x"] == BAR_X and info["y"] == BAR_Y and info


def bar_hidden(app):
    info = bar(app)
    return info is not None and not info["mapped"]


def stays_shown(app, seconds, what):
    """Samples the bar for a while: a second slide or a hide shows up as a
    sample away from the top centre."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        info = bar(app)
        expect(bar_shown(app), f"{what}: the bar left its place ({info})")
        time.sleep(0.02)


def toggle_bar(app):
    key("alt+m")


def open_settings(app):
    x, y = controls.bar_control(app.main(), "settings")
    click(x, y)
    return wait_until("the settings panel to size the window",
                      lambda: (bar(app) or {}).get("height", 0) > 60 and bar(app))


def open_tab(label):
    """Clicks a tab of the settings panel. Only tabs are searched: the
    toolbar's pen button is named "Draw" as well. A click that a loaded
    machine delivered while the panel was still opening (the tab not where
    its last position said) is tried again once."""
    def selected():
        return (controls.find([label], role_filter={"page tab"}) or {}).get("selected")
    for last in (False, True):
        tab = controls.wait_find([label], role_filter={"page tab"})
        click(*controls.centre(tab))
        try:
            return wait_until(f"the {label} tab selected", selected, timeout=15 if last else 5)
        except Failure:
            if last:
                raise


def tray_centre():
    info = window_info(app_windows()["tray"])
    return info["x"] + info["width"] // 2, info["y"] + info["height"] // 2


def close_menus():
    if app_windows()["menus"]:
        key("Escape")
        wait_until("the tray menu to close", lambda: not app_windows()["menus"])


def mp4_streams(path):
    out = run("ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path)
    return json.loads(out)


def recording_order(path):
    """Vostrel_<s>.mp4, then Vostrel_<s>-1.mp4, -2, ...: the order they were
    made in (by name, "-3" would come before ".mp4")."""
    match = re.fullmatch(r"Vostrel_(\d+)(?:-(\d+))?\.mp4", os.path.basename(path))
    if not match:
        return (float("inf"), 0, path)
    return (int(match.group(1)), int(match.group(2) or 0), path)


def recordings(folder):
    """The recordings in a folder, oldest first."""
    if not os.path.isdir(folder):
        return []
    return sorted((os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".mp4")), key=recording_order)


def video_intervals(path):
    """Seconds between consecutive video frames, in presentation order."""
    out = run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
              "-of", "csv=p=0", path)
    times = sorted(float(t) for t in out.split() if t not in ("", "N/A"))
    return [b - a for a, b in zip(times, times[1:])]


def finalized(path):
    """Whether the file reads back as MP4 (its index is written at the stop)."""
    return subprocess.run(["ffprobe", "-v", "error", path], capture_output=True).returncode == 0


def top_level_boxes(path):
    """The types of the boxes at the top level of an MP4 file, in order."""
    return [kind for kind, _ in top_level_box_sizes(path)]


def top_level_box_sizes(path):
    """(type, size) of each box at the top level of an MP4 file, in order; a
    box that overruns the file is ("?", its size) and ends the list."""
    types = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        pos = 0
        while pos + 8 <= size:
            f.seek(pos)
            header = f.read(16)
            length, kind = int.from_bytes(header[:4], "big"), header[4:8].decode("latin-1")
            if length == 1:
                length = int.from_bytes(header[8:16], "big")
            elif length == 0:
                length = size - pos
            if length < 8 or pos + length > size:
                types.append(("?", length))
                break
            types.append((kind, length))
            pos += length
    return types


def regular_mp4(path):
    """Whether a stopped recording was finished as a regular MP4: one index
    at the end, no fragment a reader would follow."""
    boxes = top_level_boxes(path)
    return boxes.count("moov") == 1 and boxes[-1] == "moov" and "moof" not in boxes and "mfra" not in boxes


def gst_duration(path):
    out = run("gst-discoverer-1.0", path)
    m = re.search(r"Duration: (\d+):(\d+):(\d+\.\d+)", out)
    expect(m, f"gst-discoverer gives no duration for {path}: {out!r}")
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def check_finished(path, fps):
    """A normally stopped recording: regular, and ffprobe and GStreamer
    agree on its length within a frame."""
    expect(regular_mp4(path), f"{path} is not a regular MP4: {top_level_boxes(path)}")
    duration = check_recording(path, fps)
    gst = gst_duration(path)
    expect(abs(gst - duration) <= 1.0 / fps, f"GStreamer reads {gst:.3f} s, ffprobe {duration:.3f} s")
    return duration


def check_recording(path, fps):
    keep = os.environ.get("VOSTREL_E2E_KEEP")
    if keep:
        shutil.copy(path, keep)
    info = mp4_streams(path)
    video = [s for s in info["streams"] if s["codec_type"] == "video"]
    audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
    expect(len(video) == 1 and len(audio) == 1, f"{path}: streams {[s['codec_type'] for s in info['streams']]}")
    v, a = video[0], audio[0]
    expect(v["codec_name"] == "h264" and v.get("profile") == "Main", f"video {v['codec_name']} {v.get('profile')}")
    expect((v["width"], v["height"]) == (SCREEN_W, SCREEN_H), f"video size {v['width']}x{v['height']}")
    # Frames are stamped with the clock, so the rate shows in their spacing:
    # the typical interval is one tick of the chosen rate (late ticks only
    # make single gaps longer).
    gaps = sorted(video_intervals(path))
    expect(len(gaps) >= 2, f"only {len(gaps) + 1} video frames")
    median = gaps[len(gaps) // 2]
    expect(0.8 / fps <= median <= 1.25 / fps,
           f"median frame interval {median * 1000:.1f} ms, chosen {fps} fps (avg_frame_rate {v['avg_frame_rate']})")
    expect(a["codec_name"] == "aac" and a["sample_rate"] == "48000" and a["channels"] == 2,
           f"audio {a['codec_name']} {a['sample_rate']} Hz {a['channels']} channels")
    duration = float(info["format"]["duration"])
    expect(duration > 1.0, f"duration {duration}")
    # GStreamer (another demuxer than FFmpeg's) decodes both tracks to the end.
    gst = subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "qtdemux", "name=d",
                          "d.video_0", "!", "queue", "!", "h264parse", "!", "avdec_h264", "!", "fakesink",
                          "d.audio_0", "!", "queue", "!", "aacparse", "!", "avdec_aac", "!", "fakesink"],
                         capture_output=True, text=True, timeout=120)
    expect(gst.returncode == 0, f"GStreamer cannot play {path}: {gst.stdout.strip()} {gst.stderr.strip()}")
    return duration


def press_record(app):
    x, y = controls.bar_control(app.main(), "record")
    click(x, y)


def start_recording_from_bar(app):
    """Slides the bar in and presses its record button."""
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    press_record(app)


def alert_text(step, timeout=15.0):
    """Waits for the program's alert dialog and answers the texts it shows."""
    wait_until("the alert dialog", lambda: app_windows()["dialogs"], timeout=timeout)
    time.sleep(0.5)
    step.shot("alert")
    return " ".join(controls.texts())


def record_for(app, seconds, step):
    press_record(app)
    time.sleep(seconds)
    step.shot("recording")
    press_record(app)


# --- scenarios ---------------------------------------------------------------


@scenario(timeout=60)
def start_shows_only_the_tray_icon(app, step):
    wins = app_windows()
    step.shot("after-start")
    expect(not window_info(wins["main"])["mapped"], "the control bar is mapped at start")
    expect("drawing" in wins and not window_info(wins["drawing"])["mapped"], "the drawing layer is not hidden")
    tray = window_info(wins["tray"])
    expect(tray["mapped"] and tray["y"] >= SCREEN_H - 40, f"tray icon not docked at the bottom edge: {tray}")
    expect(not wins["dialogs"], "a dialog is open at start")
    expect(not unexpected_stderr(app.stderr()), f"stderr: {app.stderr()!r}")


@scenario(timeout=60)
def toolbar_shortcut_held_slides_once_and_next_press_hides(app, step):
    run("xdotool", "keydown", "alt", "keydown", "m")
    try:
        wait_until("the bar at the top centre", lambda: bar_shown(app))
        # Auto-repeat starts after about 660 ms and repeats the press.
        stays_shown(app, 1.5, "Alt+M held")
    finally:
        run("xdotool", "keyup", "m", "keyup", "alt")
    stays_shown(app, 0.5, "Alt+M released")
    step.shot("slid-in")
    # Open the settings panel: the bar grows; "window-hidden" must close it.
    open_settings(app)
    step.shot("panel-open")
    toggle_bar(app)
    wait_until("the bar to slide out", lambda: bar_hidden(app))
    step.shot("slid-out")
    time.sleep(0.8)  # the page resizes 310 ms after its panel closed
    toggle_bar(app)
    wait_until("the bar back", lambda: bar_shown(app))
    wait_until("the bar at 60 px: the page closed its panel on window-hidden",
               lambda: bar(app)["height"] == 60, timeout=5)
    step.shot("slid-in-panel-closed")
    expect(not unexpected_stderr(app.stderr()), f"stderr: {app.stderr()!r}")


@scenario(timeout=90)
def tray_icon_click_show_and_quit(app, step):
    x, y = tray_centre()
    click(x, y)
    wait_until("the bar after a tray click", lambda: bar_shown(app))
    step.shot("tray-click-shown")
    close_menus()
    click(x, y)
    wait_until("the bar hidden after a second tray click", lambda: bar_hidden(app))
    step.shot("tray-click-hidden")
    close_menus()

    def choose(item):
        # A right press opens the menu ("Show" above "Quit").
        click(x, y, button=3)
        menu = wait_until("the tray menu", lambda: app_windows()["menus"])[0]
        step.shot("menu-open")
        m = window_info(menu)
        control = controls.find([item], within=(m["x"], m["y"], m["width"], m["height"]))
        if control:
            click(*controls.centre(control))
        else:
            row = 0 if item == "Show" else 1
            click(m["x"] + m["width"] // 2, m["y"] + 4 + (m["height"] - 8) * (2 * row + 1) // 4)

    choose("Show")
    wait_until("the bar after Show", lambda: bar_shown(app))
    choose("Show")
    stays_shown(app, 1.0, "the second Show")
    step.shot("after-second-show")
    choose("Quit")
    code = app.wait_exit()
    expect(code == 0, f"Quit ended the process with {code}")


def press_icon_release_on(app, item, step):
    """Presses the left button on the tray icon (the menu opens under the
    pointer), moves onto a menu item and releases there."""
    x, y = tray_centre()
    run("xdotool", "mousemove", str(x), str(y), "mousedown", "1")
    menu = wait_until("the tray menu", lambda: app_windows()["menus"])[0]
    m = window_info(menu)
    row = 0 if item == "Show" else 1
    run("xdotool", "mousemove", str(m["x"] + m["width"] // 2),
        str(m["y"] + 4 + (m["height"] - 8) * (2 * row + 1) // 4))
    time.sleep(0.8)  # a menu takes no release in its first half second
    step.shot(f"pressed-over-{item}", settle=0)
    run("xdotool", "mouseup", "1")


@scenario(timeout=60)
def tray_press_released_on_a_menu_item_only_runs_the_item(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    # Released on "Show": the bar stays where it is; a toggle would slide it out.
    press_icon_release_on(app, "Show", step)
    stays_shown(app, 1.0, "a release on Show")
    expect(not app_windows()["menus"], "the menu stayed open after choosing Show")
    toggle_bar(app)
    wait_until("the bar to slide out", lambda: bar_hidden(app))
    # Released on "Quit": the process ends and the bar never slides in first.
    press_icon_release_on(app, "Quit", step)
    deadline = time.monotonic() + 20
    while app.alive() and time.monotonic() < deadline:
        info = bar(app)
        expect(not info or not info["mapped"], f"the bar slid in before Quit ended the process ({info})")
        time.sleep(0.01)
    code = app.wait_exit()
    expect(code == 0, f"Quit ended the process with {code}")


def second_start_shows_the_running_bar(app, step, **extra_env):
    """Starts the binary again beside `app`: it ends with 0 and the running
    instance shows its bar, as "Show" does; only one tray icon exists."""
    for attempt, already_shown in enumerate((False, True)):
        err_path = os.path.join(app.root, f"second-{attempt}.txt")
        with open(err_path, "w") as err:
            second = subprocess.Popen([app.binary], env=app.env(**extra_env), stdout=subprocess.DEVNULL,
                                      stderr=err)
            try:
                code = second.wait(20)
            except subprocess.TimeoutExpired:
                second.kill()
                second.wait()
                raise Failure("the second start kept running")
        with open(err_path) as f:
            second_err = f.read()
        expect(code == 0, f"the second start ended with {code}: {second_err!r}")
        expect(not unexpected_stderr(second_err), f"the second start wrote: {second_err!r}")
        wait_until("the running instance's bar", lambda: bar_shown(app))
        if already_shown:
            stays_shown(app, 0.8, "a second start while the bar is shown")
        step.shot(f"after-second-start-{attempt}")
        expect(len(app_windows()["trays"]) == 1, f"tray icons: {app_windows()['trays']}")
    expect(app.alive(), "the running instance ended")
    expect(not unexpected_stderr(app.stderr()), f"stderr: {app.stderr()!r}")
    # The running instance still answers its shortcut.
    toggle_bar(app)
    wait_until("the bar to slide out", lambda: bar_hidden(app))


@scenario(timeout=90)
def second_start_asks_the_running_instance_to_show_its_bar(app, step):
    second_start_shows_the_running_bar(app, step)


@scenario(timeout=90, own_process=True)
def second_start_without_a_session_bus_uses_the_runtime_folder(binary, step):
    root = new_root("ve2e.")
    app = Vostrel(binary, root)
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700)
    no_bus = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(root, "no-bus"), "XDG_RUNTIME_DIR": runtime}
    try:
        app.start(**no_bus)
        second_start_shows_the_running_bar(app, step, **no_bus)
        expect(os.path.exists(os.path.join(runtime, APP_ID + ".lock")), "no lock in the runtime folder")
    finally:
        app.stop()
        remove(root)


@scenario(timeout=60)
def settings_panel_sizes_the_window(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    time.sleep(0.8)
    info = bar(app)
    step.shot("panel-open")
    expect(info["width"] == 600 and info["x"] == BAR_X, f"panel window geometry {info}")
    # Every control of the panel lies inside the window: nothing is clipped.
    bottom = info["y"] + info["height"]
    for c in controls.controls():
        x, y, w, h = c["rect"]
        if c["showing"] and c["role"] in controls.CLICKABLE and w > 0 and y >= info["y"]:
            expect(y + h <= bottom, f"{c['role']} {c['name']!r} ends at {y + h}, below the window's {bottom}")
    x, y = controls.bar_control(app.main(), "settings")
    click(x, y)
    wait_until("the bar back at 600x60", lambda: (bar(app)["width"], bar(app)["height"]) == (600, 60))
    step.shot("panel-closed")


@scenario(timeout=90)
def record_three_seconds(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    record_for(app, 3, step)
    folder = app.chosen_folder
    files = wait_until("the finished recording", lambda: [f for f in recordings(folder) if finalized(f)],
                       timeout=30)
    step.shot("stopped")
    expect(len(files) == 1, f"recordings: {files}")
    name = os.path.basename(files[0])
    expect(name.startswith("Vostrel_") and name[8:-4].isdigit(), f"file name {name}")
    wait_until("the stopped recording to be finished", lambda: regular_mp4(files[0]), timeout=30)
    duration = check_finished(files[0], fps=60)
    expect(duration < 30, f"a 3 s recording lasts {duration} s")
    unexpected = [line for line in unexpected_stderr(app.stderr(), RECORDING_STDERR) if not DROPPED_FRAMES.match(line)]
    expect(not unexpected, f"stderr: {app.stderr()!r}")


@scenario(timeout=120)
def unwritable_save_folder_alerts_and_app_keeps_working(app, step):
    start_recording_from_bar(app)
    text = alert_text(step)
    expect("Recording failed: " in text, f"alert text not found; texts: {text!r}")
    key("Return")
    wait_until("the alert to close", lambda: not app_windows()["dialogs"])
    # The folder becomes a folder again: the same app records into it.
    os.remove(app.blocked_folder)
    os.makedirs(app.blocked_folder)
    record_for(app, 2, step)
    files = wait_until("the recording after the failure",
                       lambda: [f for f in recordings(app.blocked_folder) if finalized(f)], timeout=30)
    check_recording(files[0], fps=30)
    step.shot("recorded-after-failure")


def red_near(png, points, radius=3):
    """Whether a pixel of the accent colour lies near every point."""
    for px, py in points:
        hit = False
        for dx in range(-radius, radius + 1, 1):
            r, g, b = pixel(png, px + dx, py)
            if abs(r - ACCENT[0]) < 40 and abs(g - ACCENT[1]) < 40 and abs(b - ACCENT[2]) < 40:
                hit = True
                break
        if not hit:
            return False
    return True


STROKE = [(500 + 20 * i, 500 + 8 * i) for i in range(30)]
PROBES = [STROKE[5], STROKE[15], STROKE[25]]


def drawing_info():
    wid = app_windows().get("drawing")
    return window_info(wid) if wid else None


def overlay_shown():
    wins = app_windows()
    info = window_info(wins["drawing"]) if "drawing" in wins else None
    return info and info["mapped"] and (info["x"], info["y"], info["width"], info["height"]) == (
        0, 0, SCREEN_W, SCREEN_H) and info


@scenario(timeout=180)
def drawing_layer(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    x, y = controls.bar_control(app.main(), "pen")
    click(x, y)
    wait_until("the drawing layer over the display", overlay_shown)
    wait_until("the bar to slide out when drawing starts", lambda: bar_hidden(app))
    step.shot("layer-shown")
    drag(STROKE)
    wait_until("the stroke on screen", lambda: red_near(step.shot("stroke", settle=0), PROBES), timeout=5)
    # strokeLifetime is 2 s in this profile: the stroke fades and is removed.
    wait_until("the stroke to fade away", lambda: not red_near(step.shot("faded", settle=0), PROBES[1:2]))

    # "clear-drawing" from Alt+E during a drag: a stroke being drawn never
    # ages, so only the clear can remove it.
    run("xdotool", "mousemove", *map(str, STROKE[0]))
    run("xdotool", "mousedown", "1")
    for x, y in STROKE[1:]:
        run("xdotool", "mousemove", str(x), str(y))
    time.sleep(2.5)  # longer than the lifetime
    expect(red_near(step.shot("held-stroke"), PROBES), "the stroke being drawn is not on screen past the lifetime")
    key("alt+e")
    wait_until("Alt+E to clear", lambda: not red_near(step.shot("cleared", settle=0), PROBES[1:2]))
    run("xdotool", "mousemove", "1200", "800")
    run("xdotool", "mouseup", "1")
    time.sleep(0.3)
    expect(not red_near(step.shot("after-drag"), PROBES[1:2]), "the cleared drag came back")

    # Ctrl+wheel up three steps: 3 → 6; the control bar stores it.
    run("xdotool", "mousemove", "960", "540")
    run("xdotool", "keydown", "ctrl")
    for _ in range(3):
        run("xdotool", "click", "4")
        time.sleep(0.1)
    time.sleep(0.4)
    step.shot("size-indicator")
    run("xdotool", "keyup", "ctrl")
    wait_until("brushSize 6 in settings.json", lambda: app.settings().get("brushSize") == 6)

    # Escape closes the layer; the bar's next toggle (drawing off) creates it
    # again hidden, the one after shows it.
    run("xdotool", "mousemove", "960", "540")
    key("Escape")
    wait_until("Escape to close the layer", lambda: "drawing" not in app_windows())
    step.shot("layer-closed")
    key("alt+p")
    wait_until("the layer created again", lambda: "drawing" in app_windows())
    time.sleep(0.5)
    expect(drawing_info() and not drawing_info()["mapped"], "drawing off shows the new layer")
    key("alt+p")
    wait_until("the layer shown again", overlay_shown)
    step.shot("layer-again")
    key("alt+p")
    wait_until("the layer hidden", lambda: drawing_info() and not drawing_info()["mapped"])


# Around STROKE[15]: the line crosses this rectangle from side to side.
STROKE_WATCH = (STROKE[15][0] - 20, STROKE[15][1] - 10, 41, 21)


@scenario(timeout=150)
def drawing_layer_opens_again_without_old_strokes(app, step):
    """Draw, close with Alt+P, open again: the screen around the stroke is
    read continually from before the map until well after it; no read may
    show the stroke that was cleared when the layer closed."""
    key("alt+p")
    wait_until("the drawing layer over the display", overlay_shown)
    wid = app_windows()["drawing"]
    flashes = []
    for attempt in range(4):
        drag(STROKE)
        wait_until("the stroke on screen", lambda: red_near(step.shot(f"stroke-{attempt}", settle=0), PROBES),
                   timeout=5)
        key("alt+p")
        wait_until("the layer hidden", lambda: drawing_info() and not drawing_info()["mapped"])
        time.sleep(1.0 + attempt)
        with ScreenWatch(STROKE_WATCH, wid) as watch:
            # Not waited for: the reads start before the key is sent.
            press = subprocess.Popen(["xdotool", "key", "--clearmodifiers", "alt+p"])
            samples = watch.samples(ACCENT, after=1.5)
            press.wait()
        mapped = [t for t, viewable, _ in samples if viewable]
        expect(mapped, f"reopening {attempt}: the layer was not mapped")
        old = [t - mapped[0] for t, viewable, red in samples if viewable and red]
        print(f"    reopening {attempt}: mapped {mapped[0] * 1000:.0f} ms after the reads began; "
              f"{len(samples)} reads, {len(mapped)} after the map, {len(old)} with the old stroke"
              + (f", from {old[0] * 1000:.0f} to {old[-1] * 1000:.0f} ms after the map" if old else ""))
        step.shot(f"reopened-{attempt}")
        if old:
            flashes.append(f"reopening {attempt}: {len(old)} reads up to {old[-1] * 1000:.0f} ms after the map")
        wait_until("the layer over the display", overlay_shown)
    expect(not flashes, "the old stroke showed after the layer opened again: " + "; ".join(flashes))


@scenario(timeout=120)
def shortcut_changed_in_the_panel_survives_a_restart(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Keys")
    card = wait_until("the toolbar shortcut card",
                      lambda: next((c for c in controls.controls() if c["showing"] and "toggle toolbar" in
                                    c["name"].lower()), None))
    click(*controls.centre(card))
    time.sleep(0.3)
    key("alt+k")
    wait_until("the new shortcut in settings.json",
               lambda: app.settings().get("shortcuts", {}).get("toolbar") == "Alt+K")
    step.shot("keys-captured")

    app.stop()
    app.start()
    expect(app.settings().get("shortcuts", {}).get("toolbar") == "Alt+K", "shortcut lost on restart")
    key("alt+k")
    wait_until("Alt+K to slide the bar in after the restart", lambda: bar_shown(app))
    step.shot("alt-k-after-restart")
    key("alt+m")  # released in favour of Alt+K: nothing happens
    time.sleep(1.0)
    expect(bar_shown(app), "Alt+M still toggles the bar after it was replaced")
    key("alt+k")
    wait_until("Alt+K to slide the bar out", lambda: bar_hidden(app))


@scenario(timeout=120)
def frame_rate_chosen_in_the_panel_survives_a_restart(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Video")
    option = controls.wait_find(["60 FPS", "60"])
    click(*controls.centre(option))
    wait_until("fps 60 in settings.json", lambda: app.settings().get("fps") == "60")
    step.shot("video-60")

    app.stop()
    app.start()
    expect(app.settings().get("fps") == "60", f"fps after restart: {app.settings().get('fps')}")
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Video")
    time.sleep(0.5)
    step.shot("video-after-restart")
    x, y = controls.bar_control(app.main(), "settings")
    click(x, y)
    wait_until("the panel closed", lambda: bar(app)["height"] == 60)
    # The restored choice is the one a recording uses.
    record_for(app, 2, step)
    files = wait_until("the finished recording", lambda: [f for f in recordings(app.chosen_folder) if finalized(f)],
                       timeout=30)
    check_recording(files[0], fps=60)


@scenario(timeout=120)
def brush_size_from_the_wheel_shows_in_the_draw_tab(app, step):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    x, y = controls.bar_control(app.main(), "pen")
    click(x, y)
    wait_until("the drawing layer over the display", overlay_shown)
    run("xdotool", "mousemove", "960", "540")
    run("xdotool", "keydown", "ctrl")
    for _ in range(5):
        run("xdotool", "click", "4")
        time.sleep(0.1)
    run("xdotool", "click", "5")
    run("xdotool", "keyup", "ctrl")
    wait_until("brushSize 7 in settings.json", lambda: app.settings().get("brushSize") == 7)
    key("alt+p")
    wait_until("the layer hidden", lambda: drawing_info() and not drawing_info()["mapped"])
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Draw")
    time.sleep(0.8)
    step.shot("draw-tab")
    expect(bar_shown(app), "the bar left its place when the Draw tab opened")
    sliders = [c for c in controls.controls() if c["role"] == "slider" and c["showing"]]
    size = [c["value"] for c in sliders if c["name"].lower() == "brush size"]
    expect(size == [7], f"the Draw tab's brush size slider does not show 7: sliders {sliders}")


def signal_during_recording_finishes_the_file(app, step, sig):
    start_recording_from_bar(app)
    time.sleep(3)
    step.shot("recording")
    app.signal(sig)
    code = app.wait_exit()
    expect(code == 0, f"{sig.name} ended the process with {code}")
    files = recordings(app.chosen_folder)
    expect(len(files) == 1, f"recordings: {files}")
    duration = check_finished(files[0], fps=30)
    print(f"    after {sig.name} at 3 s: exit status {code}, {duration:.2f} s")


@scenario(timeout=90)
def sigterm_during_recording_leaves_a_playable_file(app, step):
    signal_during_recording_finishes_the_file(app, step, signal.SIGTERM)


@scenario(timeout=90)
def sighup_during_recording_finishes_the_file(app, step):
    """Closing the terminal the program was started from sends SIGHUP: the
    recording is stopped and finished, then the program exits. (The program
    starts with the default action for SIGHUP: a runner under nohup would
    hide the fault.)"""
    signal_during_recording_finishes_the_file(app, step, signal.SIGHUP)


def shortcut_card(label):
    """The name of the shortcut card (its label and badge) as a user reads it."""
    card = next((c for c in controls.controls() if c["showing"] and label.lower() in c["name"].lower()), None)
    return card


def card_says(label, text):
    card = shortcut_card(label)
    return card is not None and text.lower() in card["name"].lower() and card


@scenario(timeout=120)
def own_shortcuts_while_a_card_listens(app, step):
    """Our shortcuts are grabbed on the root window, so the page only hears
    them through the back end while it listens: another action's shows
    "Already in use", the action's own ends listening, and no action runs."""
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Keys")
    card = wait_until("the toolbar shortcut card", lambda: shortcut_card("toggle toolbar"))
    click(*controls.centre(card))
    wait_until("the card listening", lambda: card_says("toggle toolbar", "listening"))
    key("alt+e")
    wait_until('"Already in use" on the erase card', lambda: card_says("erase all", "already in use"), timeout=5)
    expect(card_says("toggle toolbar", "listening"), "the toolbar card stopped listening on Alt+E")
    step.shot("alt-e-in-use")
    key("alt+p")
    wait_until('"Already in use" on the draw card', lambda: card_says("draw mode", "already in use"), timeout=5)
    time.sleep(0.5)
    expect(not overlay_shown(), "Alt+P opened the drawing layer while a card listened")
    key("alt+m")
    wait_until("Alt+M to end the listening", lambda: card_says("toggle toolbar", "alt + m"), timeout=5)
    stays_shown(app, 0.8, "Alt+M while the toolbar card listened")
    step.shot("own-ends-listening")
    expect("shortcuts" not in app.settings(), f"a shortcut was stored: {app.settings().get('shortcuts')}")
    # Listening has ended: the shortcuts run their actions again.
    key("alt+p")
    wait_until("Alt+P to open the drawing layer after the listening", overlay_shown)
    key("alt+p")
    wait_until("the layer hidden", lambda: drawing_info() and not drawing_info()["mapped"])


DEFAULT_PAGE_SETTINGS = {
    "fps": "30", "quality": "High", "resolution": "Native", "selectedMonitor": None, "selectedMic": "Default",
    "sysAudio": True, "selectedSysAudio": "Default", "micVolume": 100, "sysVolume": 100, "brushSize": 3,
    "strokeLifetime": 5, "autoFade": True,
}
DEFAULT_SHORTCUTS = {"toolbar": "Alt+M", "draw": "Alt+P", "erase": "Alt+E"}

# Each row: a name, the file's text, whether the store moves it aside, what
# "shortcuts" holds afterwards (None: absent), and the page keys that keep a
# stored value of the right type (the rest hold their defaults).
DAMAGED_FILES = [
    ("not JSON", '{"fps": "60", "quality": ', True, None, {}),
    ("an array", '[{"fps": "60"}]', True, None, {}),
    ("every key of the wrong type", json.dumps({
        "fps": {}, "quality": [], "resolution": 1080, "selectedMonitor": "two", "savePath": 5,
        "selectedMic": 1, "sysAudio": "on", "selectedSysAudio": [], "micVolume": "50", "sysVolume": None,
        "brushSize": "big", "strokeLifetime": {}, "autoFade": 1,
        "shortcuts": {"toolbar": 5, "draw": True, "erase": ["Alt+E"]}}), False,
     {"toolbar": 5, "draw": True, "erase": ["Alt+E"]}, {}),
    ("a shortcut that is a number", json.dumps({"shortcuts": {"toolbar": 5}}), False, {"toolbar": 5}, {}),
    # A frame rate the table cannot map and a display id that is no unsigned
    # number give the defaults; volumes, brush size and lifetime of the right
    # type stay as stored.
    ("numbers out of range", json.dumps({
        "fps": "45", "selectedMonitor": -3, "micVolume": 1e9, "sysVolume": -5, "brushSize": 0,
        "strokeLifetime": 999}), False, None, {"micVolume": 1e9, "sysVolume": -5, "brushSize": 0, "strokeLifetime": 999}),
    ("deep nesting", '{"a":' + "[" * 50000 + "]" * 50000 + "}", True, None, {}),
    ("a very large file", json.dumps({"fps": "30", "big": "x" * (50 << 20)}), False, None, {}),
]


@contextlib.contextmanager
def row_program(binary, name, text=None):
    """A started program of its own for one row of a table (its own folders,
    the settings file's text when given); stopped and removed afterwards."""
    print(f"    {name}", flush=True)
    root = new_root("ve2e.")
    app = Vostrel(binary, root)
    try:
        if text is not None:
            app.write_settings_text(text)
        app.start()
        yield app
    finally:
        app.stop()
        remove(root)


def check_bar_works(app, step, name):
    """Record, pen and every settings tab, as a user would try them."""
    toggle_bar(app)
    wait_until(f"{name}: the bar", lambda: bar_shown(app))
    step.shot(f"{name}-bar")
    open_settings(app)
    for tab in ("Video", "Audio", "Output", "Draw", "Keys"):
        open_tab(tab)
    for label, badge in (("toggle toolbar", "alt + m"), ("draw mode", "alt + p"), ("erase all", "alt + e")):
        wait_until(f"{name}: the {label} card shows {badge}", lambda: card_says(label, badge), timeout=5)
    step.shot(f"{name}-keys")
    x, y = controls.bar_control(app.main(), "settings")
    click(x, y)
    wait_until(f"{name}: the panel closed", lambda: bar(app)["height"] == 60)
    x, y = controls.bar_control(app.main(), "pen")
    click(x, y)
    wait_until(f"{name}: the drawing layer", overlay_shown)
    key("alt+p")
    wait_until(f"{name}: the layer hidden", lambda: drawing_info() and not drawing_info()["mapped"])
    toggle_bar(app)
    wait_until(f"{name}: the bar after drawing", lambda: bar_shown(app))
    folder = os.path.join(app.videos, "Vostrel")
    before = set(recordings(folder))
    record_for(app, 2, step)
    wait_until(f"{name}: the recording", lambda: [f for f in recordings(folder) if f not in before and finalized(f)],
               timeout=30)


@scenario(timeout=480, own_process=True)
def damaged_settings_files_leave_the_bar_working(binary, step):
    # VOSTREL_E2E_ROWS: the names of the rows to run, separated by commas.
    only = os.environ.get("VOSTREL_E2E_ROWS")
    for name, text, moved_aside, shortcuts, kept in DAMAGED_FILES:
        if only is not None and name not in only.split(","):
            continue
        with row_program(binary, name, text) as app:
            check_bar_works(app, step, name.replace(" ", "-"))
            expect(app.alive(), f"{name}: vostrel ended")
            held = app.settings()
            page_keys = {k: held.get(k) for k in DEFAULT_PAGE_SETTINGS}
            expect(page_keys == {**DEFAULT_PAGE_SETTINGS, **kept}, f"{name}: the file holds {page_keys}")
            expect(held.get("savePath") == os.path.join(app.videos, "Vostrel"), f"{name}: savePath {held.get('savePath')}")
            expect(held.get("shortcuts") == shortcuts, f"{name}: shortcuts {held.get('shortcuts')}")
            size = os.path.getsize(app.settings_path)
            expect(size <= len(text) + 4096, f"{name}: the file grew from {len(text)} to {size} bytes")
            folder = os.path.dirname(app.settings_path)
            aside = [f for f in os.listdir(folder) if ".corrupt" in f]
            expect(bool(aside) == moved_aside, f"{name}: copies moved aside: {aside}")
            if moved_aside:
                with open(os.path.join(folder, aside[0])) as f:
                    expect(f.read() == text, f"{name}: the copy moved aside is not the damaged file")
            errors = unexpected_stderr(app.stderr(), RECORDING_STDERR)
            print(f"      file afterwards: {len(held)} keys, {size} bytes; stderr: {errors}", flush=True)


# --- stored settings applied as they are --------------------------------------

SHORTCUT_CARDS = {"toolbar": "toggle toolbar", "draw": "draw mode", "erase": "erase all"}


def xdotool_combo(text):
    """"Alt+P" as xdotool names it: "alt+p"."""
    return "+".join(part.lower() for part in text.split("+"))


def open_keys_tab(app):
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Keys")


def capture_shortcut(app, step, action, text):
    """Clicks the action's card on the Keys tab and presses the combination;
    returns once settings.json holds it."""
    card = wait_until(f"the {action} card", lambda: shortcut_card(SHORTCUT_CARDS[action]))
    click(*controls.centre(card))
    wait_until(f"the {action} card listening", lambda: card_says(SHORTCUT_CARDS[action], "listening"))
    key(xdotool_combo(text))
    wait_until(f"{action} {text} in settings.json",
               lambda: app.settings().get("shortcuts", {}).get(action) == text)
    step.shot(f"captured-{action}-{text}")


def nothing_runs(app, texts):
    """Presses each combination and checks that neither the bar nor the
    drawing layer moves."""
    for text in texts:
        key(xdotool_combo(text))
        time.sleep(1.0)
        expect(bar_hidden(app), f"{text} slid the bar in, but no action holds it")
        expect(not overlay_shown(), f"{text} opened the drawing layer, but no action holds it")


def each_shortcut_runs_its_action(app, step, shortcuts, name):
    """The bar hidden and no drawing layer shown: the toolbar combination
    slides the bar in and out, the draw combination opens and closes the
    layer, and the erase combination clears a stroke still being drawn (one
    that never fades, so only the clear can remove it)."""
    toolbar, draw, erase = (xdotool_combo(shortcuts[a]) for a in ("toolbar", "draw", "erase"))
    key(toolbar)
    wait_until(f"{name}: {shortcuts['toolbar']} to slide the bar in", lambda: bar_shown(app))
    expect(not overlay_shown(), f"{name}: {shortcuts['toolbar']} also opened the drawing layer")
    step.shot(f"{name}-toolbar")
    key(toolbar)
    wait_until(f"{name}: {shortcuts['toolbar']} to slide the bar out", lambda: bar_hidden(app))
    key(draw)
    wait_until(f"{name}: {shortcuts['draw']} to open the drawing layer", overlay_shown)
    run("xdotool", "mousemove", *map(str, STROKE[0]))
    run("xdotool", "mousedown", "1")
    try:
        for x, y in STROKE[1:]:
            run("xdotool", "mousemove", str(x), str(y))
        wait_until(f"{name}: the stroke on screen", lambda: red_near(step.shot("stroke", settle=0), PROBES), timeout=5)
        key(erase)
        wait_until(f"{name}: {shortcuts['erase']} to clear the stroke",
                   lambda: not red_near(step.shot("cleared", settle=0), PROBES[1:2]), timeout=5)
    finally:
        run("xdotool", "mouseup", "1")
    expect(bar_hidden(app), f"{name}: {shortcuts['erase']} slid the bar in")
    key(draw)
    wait_until(f"{name}: {shortcuts['draw']} to close the drawing layer",
               lambda: drawing_info() and not drawing_info()["mapped"])


# Each row: a name and the captures, in an order the Keys tab allows (a
# combination another action holds is "Already in use"), that give the set.
STORED_SHORTCUT_SETS = [
    ("chain", [("draw", "Alt+Q"), ("toolbar", "Alt+P")]),
    ("rotation", [("draw", "Alt+Q"), ("toolbar", "Alt+P"), ("erase", "Alt+M"), ("draw", "Alt+E")]),
]


@scenario(timeout=360, own_process=True)
def stored_shortcut_sets_are_in_force_after_a_restart(binary, step):
    """A chain and a rotation of the defaults, captured in the Keys tab: after
    a restart each stored combination runs its own action, a default no
    action holds runs nothing, and settings.json is byte for byte what the
    capture wrote."""
    for name, captures in STORED_SHORTCUT_SETS:
        with row_program(binary, name) as app:
            open_keys_tab(app)
            for action, text in captures:
                capture_shortcut(app, step, action, text)
            shortcuts = app.settings()["shortcuts"]
            with open(app.settings_path, "rb") as f:
                captured = f.read()
            print(f"      stored {shortcuts}", flush=True)

            app.stop()
            app.start()
            with open(app.settings_path, "rb") as f:
                after = f.read()
            expect(after == captured, f"{name}: settings.json changed at the start:\n{captured!r}\n{after!r}")
            each_shortcut_runs_its_action(app, step, shortcuts, name)
            nothing_runs(app, [t for t in DEFAULT_SHORTCUTS.values() if t not in shortcuts.values()])
            with open(app.settings_path, "rb") as f:
                expect(f.read() == captured, f"{name}: settings.json changed while the shortcuts ran")
            errors = unexpected_stderr(app.stderr())
            expect(not errors, f"{name}: stderr {errors}")


# Each row: a name, the file's text and what the thirteen page keys hold
# after a start (on top of the defaults).
STORED_VALUES = [
    ("values the panel cannot set", json.dumps({"strokeLifetime": 0.5, "sysVolume": 120, "brushSize": 60}),
     {"strokeLifetime": 0.5, "sysVolume": 120, "brushSize": 60}),
    ("wrong types", json.dumps({"strokeLifetime": "0.5", "sysVolume": "120", "brushSize": [60], "micVolume": True,
                                "autoFade": "no", "sysAudio": 0, "selectedMonitor": "1"}), {}),
    # JSON has no infinities: the store reads a number beyond a double as a
    # damaged document, which it moves aside.
    ("numbers too large for a double", '{"brushSize": 1e999, "micVolume": -1e999, "strokeLifetime": 2}', {}),
]


@scenario(timeout=360, own_process=True)
def stored_values_are_applied_as_they_are(binary, step):
    """A stored value of the right type survives a start unchanged, also
    outside the ranges the panel offers; a value of the wrong type, or a
    number that is not finite, gives the default and a working bar."""
    for name, text, kept in STORED_VALUES:
        with row_program(binary, name, text) as app:
            held = app.settings()
            page_keys = {k: held.get(k) for k in DEFAULT_PAGE_SETTINGS}
            expect(page_keys == {**DEFAULT_PAGE_SETTINGS, **kept}, f"{name}: the file holds {page_keys}")
            check_bar_works(app, step, name.replace(" ", "-"))
            expect(app.alive(), f"{name}: vostrel ended")
            page_keys = {k: app.settings().get(k) for k in DEFAULT_PAGE_SETTINGS}
            expect(page_keys == {**DEFAULT_PAGE_SETTINGS, **kept}, f"{name}: after use the file holds {page_keys}")


def web_process_of(app):
    """The pid of the web process that shows the program's pages."""
    def children(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []
    found = []
    todo = children(app.proc.pid)
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "WebKitWebProces":
                    found.append(pid)
        except OSError:
            continue
        todo.extend(children(pid))
    return found


# The shortcuts stored for the reload scenario: a chain away from the defaults.
RELOAD_SHORTCUTS = {"toolbar": "Alt+P", "draw": "Alt+Q", "erase": "Alt+E"}


@scenario(timeout=180)
def a_reload_while_a_card_listens_leaves_every_shortcut_working(app, step):
    """The web process ends while a card listens: the shell reloads the
    pages, and the stored shortcuts run their actions again instead of only
    being handed to a page that no longer listens."""
    key("alt+p")
    wait_until("the bar", lambda: bar_shown(app))
    open_settings(app)
    open_tab("Keys")
    card = wait_until("the toolbar card", lambda: card_says("toggle toolbar", "alt + p"))
    click(*controls.centre(card))
    wait_until("the card listening", lambda: card_says("toggle toolbar", "listening"))
    step.shot("listening")
    processes = web_process_of(app)
    expect(len(processes) == 1, f"web processes of the program: {processes}")
    before = app.settings_stamp()
    os.kill(processes[0], signal.SIGKILL)
    wait_until("the reload line", lambda: "reloading it" in app.stderr())
    # The reloaded control-bar page runs its load again and writes its settings back.
    wait_until("the reloaded page's write-back", lambda: app.settings_stamp() != before, timeout=20)
    wait_until("a new web process", lambda: web_process_of(app) and web_process_of(app) != processes)
    step.shot("reloaded")
    # The bar is still out: the toolbar shortcut slides it away.
    key("alt+p")
    wait_until("Alt+P to slide the bar out after the reload", lambda: bar_hidden(app))
    each_shortcut_runs_its_action(app, step, RELOAD_SHORTCUTS, "after-reload")
    nothing_runs(app, ["Alt+M"])
    expect(app.settings().get("shortcuts") == RELOAD_SHORTCUTS, f"shortcuts: {app.settings().get('shortcuts')}")


def recording_dialogs():
    return app_windows()["dialogs"]


def page_says_recording():
    """The timer pill ("mm:ss") shows while the page thinks a recording runs."""
    return any(re.fullmatch(r"\d\d:\d\d", t) for t in controls.texts_of_role("section"))


def growing(path):
    size = os.path.getsize(path)
    time.sleep(1.5)
    return os.path.getsize(path) > size


def page_and_files_agree(app, folder, name):
    """Once the page has settled (no spinner), the page shows the timer
    exactly when the newest file is still being written, and every other
    file is a finished recording."""
    time.sleep(3)
    if recording_dialogs():
        raise Failure(f"{name}: a dialog opened: {' '.join(controls.texts())}")
    files = recordings(folder)
    recording = page_says_recording()
    if recording:
        expect(files and growing(files[-1]),
               f"{name}: the page shows a recording, but no file is being written: {files}")
        done = files[:-1]
    else:
        done = files
        for path in files:
            expect(not growing(path), f"{name}: the page is idle, but {path} is being written")
    for path in done:
        expect(finalized(path), f"{name}: {path} is not a finished recording")
    return recording, files


@scenario(timeout=240)
def clicks_on_the_record_button_while_a_start_is_pending(app, step):
    """A double click (90 ms) and then a burst of 30 clicks on a freshly
    started program: no dialog, and the page shows a recording exactly while
    one is written. A click while a start or a stop is pending is ignored; a
    click after the start has answered is a stop, so a burst may make several
    short recordings, each of them finished."""
    folder = os.path.join(app.videos, "Vostrel")
    toggle_bar(app)
    wait_until("the bar", lambda: bar_shown(app))
    x, y = controls.bar_control(app.main(), "record")
    for name, clicks, delay in (("double click", 2, 90), ("30 clicks", 30, 30)):
        run("xdotool", "mousemove", str(x), str(y), "click", "--repeat", str(clicks), "--delay", str(delay), "1")
        wait_until(f"{name}: a recording", lambda: recordings(folder) or recording_dialogs())
        step.shot(name.replace(" ", "-"))
        recording, files = page_and_files_agree(app, folder, name)
        print(f"    after the {name}: recording {recording}, {len(files)} files", flush=True)
        if recording:
            press_record(app)
            wait_until(f"{name}: the recording to stop", lambda: not page_says_recording() and
                       finalized(recordings(folder)[-1]), timeout=30)
    expect(not any("already in progress" in line for line in app.stderr().splitlines()),
           "a second start was refused")

def write_error_lines(text):
    """The write errors of a recording; the encoder's dropped-frame report on
    a loaded machine is none."""
    return [line for line in text.splitlines()
            if "WriteSample error" in line and not DROPPED_FRAMES.match(line)]


def clean_decode(path):
    """What `ffmpeg -v error` says while decoding the whole file: nothing for a
    file that decodes cleanly."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    return (out.stdout + out.stderr).strip()


@scenario(timeout=120)
def full_save_folder_ends_the_recording_with_an_alert_and_what_fit_plays(app, step):
    """The save folder is a small tmpfs, most of it taken: the first write that
    does not fit ends the recording at once with the alert, and the part that
    fit is a regular MP4 (the fragment that did not fit cut off, the index in
    its room) that decodes cleanly, its lengths agreeing."""
    try:
        start_recording_from_bar(app)
        # The timer runs while the folder fills; the alert comes during the recording.
        text = alert_text(step, timeout=60)
        expect("Recording error: MP4 finalization failed (disk full?): " in text, f"alert text: {text!r}")
        key("Return")
        wait_until("the alert to close", lambda: not app_windows()["dialogs"])
        lines = write_error_lines(app.stderr())
        expect(len(lines) == 1, f"write error lines: {lines}")
        expect("No space left on device" in lines[0], f"write error line: {lines[0]}")
        files = recordings(app.chosen_folder)
        expect(len(files) == 1, f"recordings: {files}")
        boxes = top_level_boxes(files[0])
        decode = clean_decode(files[0])
        expect(decode == "", f"ffmpeg decoding {files[0]} (boxes {boxes}): {decode}")
        duration = check_finished(files[0], fps=30)
        # The file's length runs to the end of its last stream: a stream that
        # begins a frame in ends a frame later than its own length.
        ends = [float(s.get("start_time", 0)) + float(s["duration"]) for s in mp4_streams(files[0])["streams"]]
        # The movie's length is counted in milliseconds, rounded: a frame
        # apart reads as up to a frame and half a millisecond.
        expect(abs(max(ends) - duration) <= 1.0 / 30 + 0.001,
               f"ffprobe: format {duration:.3f} s, streams end at {ends}")
        sized = [f"{kind} {length}" for kind, length in top_level_box_sizes(files[0])]
        print(f"    what fit: {duration:.2f} s (streams end at {ends}), {os.path.getsize(files[0])} bytes, "
              f"{len(sized)} boxes: {', '.join(sized[:5])} ... {', '.join(sized[-3:])} ({boxes.count('mdat')} mdat)")
    finally:
        app.stop()
        subprocess.run(["umount", app.chosen_folder], check=False)


def killed_recording(app, what):
    """Kills the program with SIGKILL; its one recording must play at least 3 s."""
    app.signal(signal.SIGKILL)
    app.wait_exit()
    files = recordings(app.chosen_folder)
    expect(len(files) == 1, f"recordings: {files}")
    duration = check_recording(files[0], fps=30)
    expect(duration >= 3, f"{what} left {duration:.2f} s")
    return files, duration


@scenario(timeout=90)
def sigkill_during_recording_leaves_a_playable_file(app, step):
    start_recording_from_bar(app)
    time.sleep(5)
    step.shot("recording")
    _, duration = killed_recording(app, "5 s of recording cut by SIGKILL")
    print(f"    left after SIGKILL at 5 s: {duration:.2f} s")


@scenario(timeout=90)
def sigkill_right_after_the_stop_click_leaves_a_playable_file(app, step):
    """SIGKILL lands inside the stop (the encoders' flush or the finish of
    the file): whatever it cut, the file plays."""
    start_recording_from_bar(app)
    time.sleep(4)
    step.shot("recording")
    press_record(app)
    time.sleep(0.15)
    files, duration = killed_recording(app, "4 s of recording killed during its stop")
    print(f"    left after SIGKILL 0.15 s after the stop click: {duration:.2f} s, boxes {top_level_boxes(files[0])[-3:]}")


@scenario(timeout=90)
def removed_save_folder_ends_the_recording_with_an_alert(app, step):
    """The save folder is deleted 4 s into a recording: within about a second
    the recording ends with the alert saying the file was removed, and
    nothing is left (or made again) on the disk."""
    start_recording_from_bar(app)
    time.sleep(4)
    shutil.rmtree(app.chosen_folder)
    text = alert_text(step, timeout=15)
    expect("Recording error: " in text and "the recording's file was removed from the disk" in text,
           f"alert text: {text!r}")
    print(f"    alert: {text}")
    key("Return")
    wait_until("the alert to close", lambda: not app_windows()["dialogs"])
    lines = [line for line in write_error_lines(app.stderr()) if not DROPPED_FRAMES.match(line)]
    expect(len(lines) == 1, f"write error lines: {lines}")
    expect("removed from the disk" in lines[0], f"write error line: {lines[0]}")
    expect(not os.path.exists(app.chosen_folder), "the removed folder is there again")
    expect(app.alive(), "vostrel ended after the removed folder")


def freezes(path, least=1.0):
    """The stretches (start, seconds) of at least `least` s in which the
    video's pictures do not change, as FFmpeg's freezedetect finds them
    (noise below -50 dB, which the encoder's refinement of a still picture
    stays under, counts as no change)."""
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-map", "0:v:0",
                           "-vf", f"freezedetect=n=-50dB:d={least}", "-f", "null", "-"],
                          capture_output=True, text=True, timeout=120)
    starts = [float(v) for v in re.findall(r"freeze_start: ([\d.]+)", done.stderr)]
    lengths = [float(v) for v in re.findall(r"freeze_duration: ([\d.]+)", done.stderr)]
    # A freeze still running at the end has a start and no length.
    lengths += [float(mp4_streams(path)["format"]["duration"]) - s for s in starts[len(lengths):]]
    return list(zip(starts, lengths))


CHANGING_WINDOW = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
window = Gtk.Window(title="changing")
window.set_accept_focus(False)
window.set_default_size(800, 700)
window.move(100, 200)
style = Gtk.CssProvider()
Gtk.StyleContext.add_provider_for_screen(window.get_screen(), style, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
step = [0]
def tick():
    level = 40 + step[0] * 23 % 180
    style.load_from_data(f"window {{ background: #{level:02x}{255 - level:02x}60; }}".encode())
    step[0] += 1
    return True
tick()
GLib.timeout_add(100, tick)
window.show_all()
Gtk.main()
"""

# The changes of the recorded monitor during a recording, as a user's desktop
# makes them, each with the line the capture writes for it (None: none): the
# monitor given another name over the same area, then split into two halves
# (the capture follows the left one, which has the same origin), then
# joined back into the screen's own.
MONITOR_CHANGES = (
    ("the monitor named BIG", [["--setmonitor", "BIG", "1920/508x1080/286+0+0", "screen"]], None),
    ("BIG removed", [["--delmonitor", "BIG"]], None),
    ("split into LEFT and RIGHT", [["--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"],
                                   ["--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"]],
     "Capture: monitor changed to 960x1080+0+0"),
    ("joined again", [["--delmonitor", "RIGHT"], ["--delmonitor", "LEFT"]],
     "Capture: monitor changed to 1920x1080+0+0"),
)


@scenario(timeout=120)
def recording_follows_its_monitor_through_monitor_changes(app, step):
    """The recorded monitor is replaced by one of the same area, split and
    joined while the desktop changes: the recording never stands still, and
    the capture says where it went."""
    # A window over the left half whose colour changes ten times a second.
    painter = subprocess.Popen(["/usr/bin/python3", "-c", CHANGING_WINDOW])
    marks = []
    try:
        wait_until("the changing window", lambda: windows_named("changing"))
        start_recording_from_bar(app)
        started = time.monotonic()
        time.sleep(2)
        for name, commands, _ in MONITOR_CHANGES:
            for command in commands:
                run("xrandr", *command)
            marks.append((name, time.monotonic() - started))
            step.shot(name.replace(" ", "-"), settle=0)
            time.sleep(4)
        press_record(app)
    finally:
        for name in ("BIG", "LEFT", "RIGHT"):
            run("xrandr", "--delmonitor", name, check=False)
        painter.kill()
        painter.wait()
    files = wait_until("the finished recording", lambda: [f for f in recordings(app.chosen_folder) if finalized(f)],
                       timeout=30)
    wait_until("the stopped recording to be finished", lambda: regular_mp4(files[0]), timeout=30)
    check_finished(files[0], fps=30)
    print("    changes (s after the start click): " + ", ".join(f"{n} {t:.1f}" for n, t in marks))
    stills = freezes(files[0])
    print("    still stretches (start s, length s): " + (", ".join(f"{s:.2f} {d:.2f}" for s, d in stills) or "none"))
    lines = [line for line in app.stderr().splitlines() if line.startswith("Capture: ")]
    print(f"    capture lines: {lines}")
    expect(not stills, f"the recording stood still: {stills}")
    expect(lines == [line for _, _, line in MONITOR_CHANGES if line], f"capture lines: {lines}")


def private_xvfb():
    """An Xvfb of its own (the scenario kills it) and its display name."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                             "-nolisten", "tcp", "-noreset", "+extension", "RANDR"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise Failure("the private Xvfb did not start")
    return proc, ":" + number


def x_server_goes_away(binary, step, recording, check):
    """Runs vostrel on an X server of its own and kills the server 3 s after
    the start (of a recording, when `recording`); then calls check with its
    lines about the lost server, its recordings and its stderr."""
    xvfb, display = private_xvfb()
    previous = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = display
    root = new_root("ve2e.")
    app = Vostrel(binary, root)
    try:
        with Desktop(step.folder):
            app.chosen_folder = os.path.join(root, "recordings")
            os.makedirs(app.chosen_folder)
            app.write_settings({"savePath": app.chosen_folder})
            app.start()
            if recording:
                start_recording_from_bar(app)
            else:
                wait_until("the tray icon", lambda: "tray" in app_windows())
            time.sleep(3)
            step.shot("before-the-server-goes")
            xvfb.kill()
            xvfb.wait()
            code = app.wait_exit()
            print(f"    exit status {code}")
        lines = [line for line in app.stderr().splitlines() if "X server connection lost" in line]
        check(lines, recordings(app.chosen_folder), app.stderr())
    finally:
        app.stop()
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()
        if previous is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = previous
        remove(root)


@scenario(timeout=120, own_process=True)
def x_server_gone_during_recording_leaves_a_playable_file(binary, step):
    """The X server is killed 3 s into a recording: the recording is finalized
    before the process ends, with one line saying why."""
    def check(lines, files, stderr):
        expect(len(lines) == 1, f"X server lines: {lines}; stderr: {stderr!r}")
        expect("the recording is stopped and finalized" in lines[0], f"X server line: {lines[0]}")
        expect(len(files) == 1, f"recordings: {files}")
        duration = check_recording(files[0], fps=30)
        expect(duration >= 2, f"3 s of recording before the X server went away left {duration:.2f} s")
    x_server_goes_away(binary, step, True, check)


@scenario(timeout=120, own_process=True)
def x_server_gone_while_nothing_records_says_only_that(binary, step):
    """The X server is killed while nothing records: the one line does not
    claim a recording was finalized, and no file is made."""
    def check(lines, files, stderr):
        expect(len(lines) == 1, f"X server lines: {lines}; stderr: {stderr!r}")
        expect("finalized" not in lines[0], f"X server line: {lines[0]}")
        expect(not files, f"recordings: {files}")
    x_server_goes_away(binary, step, False, check)


# --- profiles and the runner --------------------------------------------------


def prepare(name, app):
    """The settings file each scenario starts from."""
    app.chosen_folder = os.path.join(app.root, "recordings")
    if name == "record_three_seconds":
        os.makedirs(app.chosen_folder)
        app.write_settings({"savePath": app.chosen_folder, "fps": "60"})
    elif name in ("sigterm_during_recording_leaves_a_playable_file", "sighup_during_recording_finishes_the_file",
                  "sigkill_during_recording_leaves_a_playable_file",
                  "recording_follows_its_monitor_through_monitor_changes",
                  "sigkill_right_after_the_stop_click_leaves_a_playable_file",
                  "removed_save_folder_ends_the_recording_with_an_alert"):
        os.makedirs(app.chosen_folder)
        app.write_settings({"savePath": app.chosen_folder})
    elif name == "full_save_folder_ends_the_recording_with_an_alert_and_what_fit_plays":
        os.makedirs(app.chosen_folder)
        # 24 MB with all but 300 kB taken: filled within seconds.
        run("mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", app.chosen_folder)
        with open(os.path.join(app.chosen_folder, "taken"), "wb") as f:
            f.write(bytes(24 * 1024 * 1024 - 300 * 1024))
        app.write_settings({"savePath": app.chosen_folder})
    elif name == "unwritable_save_folder_alerts_and_app_keeps_working":
        # The default folder Videos/Vostrel is a regular file: it cannot be created.
        app.blocked_folder = os.path.join(app.videos, "Vostrel")
        with open(app.blocked_folder, "w") as f:
            f.write("not a folder\n")
    elif name == "frame_rate_chosen_in_the_panel_survives_a_restart":
        os.makedirs(app.chosen_folder)
        app.write_settings({"savePath": app.chosen_folder})
    elif name == "a_reload_while_a_card_listens_leaves_every_shortcut_working":
        app.write_settings({"shortcuts": RELOAD_SHORTCUTS})
    elif name == "drawing_layer":
        app.write_settings({"strokeLifetime": 2})
    elif name == "drawing_layer_opens_again_without_old_strokes":
        # Strokes stay until the layer closes.
        app.write_settings({"strokeLifetime": 30})


@scenario(timeout=60, own_process=True)
def held_shortcut_reports_setup_failure_and_keeps_running(binary, step):
    """Another X client holds Alt+M: setup fails with one line, the tray stays."""
    holder = subprocess.Popen([sys.executable, "-c", GRAB_HELPER], stdout=subprocess.PIPE, text=True)
    root = new_root("ve2e.")
    app = Vostrel(binary, root)
    try:
        expect(holder.stdout.readline().strip() == "grabbed", "the helper could not grab Alt+M")
        app.start()
        wait_until("the setup failure line", lambda: "setup failed: " in app.stderr())
        time.sleep(1)
        expect(app.alive(), "vostrel ended after the failed setup")
        expect("tray" in app_windows(), "the tray icon is gone")
        step.shot("tray-after-failure")
        lines = [line for line in app.stderr().splitlines() if "setup failed: " in line]
        expect(len(lines) == 1, f"setup lines: {lines}")
        print("    stderr:", lines[0])
        x, y = tray_centre()
        click(x, y)
        wait_until("the bar from the tray after the failure", lambda: bar_shown(app))
        step.shot("tray-still-works")
        close_menus()
    finally:
        app.stop()
        remove(root)
        holder.terminate()
        holder.wait()


GRAB_HELPER = r"""
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
code = x.XKeysymToKeycode(d, 0x006d)  # XK_m
x.XGrabKey(d, code, 1 << 3, x.XDefaultRootWindow(d), 0, 1, 1)  # Mod1Mask (Alt), async
x.XSync(d, 0)
print("grabbed", flush=True)
time.sleep(120)
"""


def main():
    binary = os.path.abspath(sys.argv[1])
    artifacts = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "e2e-artifacts")
    only = set(sys.argv[3:])
    os.makedirs(artifacts, exist_ok=True)
    failed = []
    for name, fn, timeout, own_process in SCENARIOS:
        if only and name not in only:
            continue
        print(f"--- {name}", flush=True)
        started = time.monotonic()

        def on_alarm(*_):
            raise Failure(f"scenario took longer than its limit of {timeout} s")

        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(timeout)
        root = new_root("ve2e.")
        logs = os.path.join(artifacts, name)
        shutil.rmtree(logs, ignore_errors=True)  # shots of an earlier run would mix with this run's
        os.makedirs(logs)
        try:
            with Desktop(logs):
                if own_process:
                    fn(binary, Step(logs))
                else:
                    app = Vostrel(binary, root)
                    prepare(name, app)
                    os.environ["VOSTREL_E2E_KEEP"] = logs
                    try:
                        app.start()
                        fn(app, Step(logs))
                    finally:
                        app.stop()
                        for i in range(1, app.runs + 1):
                            src = os.path.join(root, f"stderr-{i}.txt")
                            if os.path.exists(src):
                                with open(src) as f, open(os.path.join(logs, f"vostrel-stderr-{i}.txt"), "w") as g:
                                    g.write(f.read())
            print(f"    ok ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:  # noqa: BLE001 — report every kind of failure and go on
            signal.alarm(0)
            failed.append(name)
            print(f"    FAILED: {e}", flush=True)
            traceback.print_exc()
        finally:
            signal.alarm(0)
            remove(root)
    print(f"{len(failed)} scenario(s) failed: {' '.join(failed)}" if failed else "all scenarios passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
