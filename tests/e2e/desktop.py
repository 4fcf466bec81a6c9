"""The X desktop the end-to-end tests drive: a window manager, a compositing
manager and a tray host on the test display, the vostrel process with its own
folders, and small helpers around xdotool, xwininfo, xprop and ImageMagick."""

import functools
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

APP_ID = "com.kardomine.vostrel"


class Failure(AssertionError):
    pass


def run(*cmd, check=True, timeout=30):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise Failure(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def wait_until(what, predicate, timeout=15.0, interval=0.1):
    """Polls predicate until it returns something truthy; the timeout only
    bounds a hung program, it is no measure of speed."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def window_info(wid):
    """Position, size and map state of a window, or None once it is gone."""
    done = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    out = done.stdout

    def field(name):
        return int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))

    state = re.search(r"Map State:\s+(\w+)", out).group(1)
    return {
        "x": field("Absolute upper-left X"),
        "y": field("Absolute upper-left Y"),
        "width": field("Width"),
        "height": field("Height"),
        "mapped": state == "IsViewable",
    }


def xprop(wid):
    return subprocess.run(["xprop", "-id", str(wid)], capture_output=True, text=True).stdout


def windows_named(name):
    out = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(name)}$"],
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def app_windows():
    """The top-level windows of vostrel: {"main": id, "drawing": id, "tray": id,
    "trays": [ids], "dialogs": [ids], "menus": [ids]} for those that exist."""
    found = {"dialogs": [], "menus": [], "trays": []}
    out = subprocess.run(["xdotool", "search", "--class", "^Vostrel$"], capture_output=True,
                         text=True).stdout
    for wid in (int(w) for w in out.split()):
        props = xprop(wid)
        name = re.search(r'^WM_NAME\(\w+\) = "(.*)"$', props, re.M)
        name = name.group(1) if name else ""
        if "_XEMBED_INFO" in props:
            found["tray"] = wid
            found["trays"].append(wid)
        elif "_NET_WM_WINDOW_TYPE_DIALOG" in props:
            found["dialogs"].append(wid)
        elif name == "Vostrel":
            found["main"] = wid
        elif name == "Drawing Overlay":
            found["drawing"] = wid
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "^vostrel$"],
                         capture_output=True, text=True).stdout
    for wid in (int(w) for w in out.split()):
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in xprop(wid) or "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU" in xprop(wid):
            found["menus"].append(wid)
    return found


def key(*combos):
    run("xdotool", "key", "--clearmodifiers", *combos)


def click(x, y, button=1):
    run("xdotool", "mousemove", str(x), str(y), "click", str(button))


def drag(points, button=1):
    x, y = points[0]
    run("xdotool", "mousemove", str(x), str(y))
    time.sleep(0.1)
    run("xdotool", "mousedown", str(button))
    for x, y in points[1:]:
        run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.02)
    run("xdotool", "mouseup", str(button))


@functools.lru_cache(maxsize=2)
def _rgb(png):
    """Width and raw RGB bytes of a screenshot, decoded once: a check reads
    many pixels of one shot, and decoding a full-screen PNG for each of them
    made a poll take seconds on a loaded machine."""
    width = int(run("identify", "-format", "%w", png))
    done = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True, timeout=30)
    if done.returncode != 0:
        raise Failure(f"convert {png} failed ({done.returncode}): {done.stderr.decode(errors='replace').strip()}")
    return width, done.stdout


def pixel(png, x, y):
    """The (r, g, b) of one pixel of a screenshot."""
    width, data = _rgb(png)
    i = 3 * (y * width + x)
    return data[i], data[i + 1], data[i + 2]


class Desktop:
    """openbox, xcompmgr and trayer on $DISPLAY for one scenario."""

    def __init__(self, logs):
        self.procs = []
        self.logs = logs

    def __enter__(self):
        for name, cmd in [
            ("openbox", ["openbox", "--sm-disable"]),
            ("xcompmgr", ["xcompmgr"]),
            ("trayer", ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                        "--height", "32", "--SetDockType", "true", "--transparent", "false"]),
        ]:
            log = open(os.path.join(self.logs, f"{name}.log"), "w")
            self.procs.append((subprocess.Popen(cmd, stdout=log, stderr=log), log))
            if name == "openbox":
                wait_until("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK" in
                           run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False))
        wait_until("the tray host", lambda: windows_named("panel"))
        return self

    def __exit__(self, *exc):
        for proc, log in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()


class Vostrel:
    """One vostrel process with its own HOME, data and config folders. The
    folders outlive restarts of the process within a scenario."""

    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.home = os.path.join(root, "home")
        self.data = os.path.join(root, "data")
        self.config = os.path.join(root, "config")
        self.videos = os.path.join(self.home, "Videos")
        for d in (self.home, self.data, self.config, self.videos):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_VIDEOS_DIR="$HOME/Videos"\n')
        self.proc = None
        self.runs = 0
        self.stderr_path = None

    @property
    def settings_path(self):
        return os.path.join(self.data, APP_ID, "settings.json")

    def write_settings(self, values):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as f:
            json.dump(values, f)

    def write_settings_text(self, text):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as f:
            f.write(text)

    def settings(self):
        try:
            with open(self.settings_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def settings_stamp(self):
        try:
            st = os.stat(self.settings_path)
            return (st.st_ino, st.st_mtime_ns)
        except OSError:
            return None

    def env(self, **extra):
        """The environment the process runs in: its own folders."""
        return dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config, **extra)

    def start(self, **extra_env):
        before = self.settings_stamp()
        self.runs += 1
        self.stderr_path = os.path.join(self.root, f"stderr-{self.runs}.txt")
        self.err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([self.binary], env=self.env(**extra_env), stdout=subprocess.DEVNULL,
                                     stderr=self.err, preexec_fn=default_signals)
        # Both windows exist from the start, hidden; the tray icon docks.
        self.main_wid = wait_until("the control bar window", lambda: app_windows().get("main"))
        wait_until("the tray icon", lambda: "tray" in app_windows())
        # The page loads in the hidden window, reads its settings file, applies
        # it and writes it back (saved by replacing the file) when the load is
        # complete.
        wait_until("the page's settings write-back",
                   lambda: self.settings_stamp() not in (None, before) and "fps" in self.settings(), timeout=20)
        return self

    def stderr(self):
        self.err.flush()
        with open(self.stderr_path) as f:
            return f.read()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("vostrel did not exit")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.err.close()

    def main(self):
        return self.main_wid


def default_signals():
    """In the child before it runs the program: the default action for the
    signals that end it. A runner started in the background or under nohup
    ignores SIGHUP or SIGINT, and its children would inherit that."""
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


def new_root(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
