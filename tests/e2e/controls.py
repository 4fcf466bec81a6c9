"""Finds the control bar's controls as a user sees them: through the
accessibility tree (their names come from their text, title or aria-label),
with the positions that the bar's layout gives as the fallback for the icon
buttons that carry no name."""

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from desktop import Failure, wait_until, window_info  # noqa: E402

CLICKABLE = {"push button", "toggle button", "page tab", "radio button", "check box", "menu item",
             "combo box", "slider", "spin button", "switch"}

# Centres of the bar's controls relative to the bar's top-left corner while it
# is idle: 20 px inner spacing, 45 px record button, 40 px buttons 8 px apart;
# the right group ends 20 px from the right edge.
BAR_LAYOUT = {
    "record": (42, 30),
    "pen": (93, 30),
    "clear": (141, 30),
    "colour": (189, 30),
    "microphone": (512, 30),
    "settings": (560, 30),
}
# Names a control may carry in the bar's markup.
BAR_NAMES = {
    "record": ["record", "start recording", "stop recording", "●", "■"],
    "pen": ["pen", "draw", "drawing", "toggle drawing"],
    "clear": ["clear", "clear drawing", "erase"],
    "colour": ["colour", "color", "stroke color", "stroke colour"],
    "microphone": ["mute microphone", "unmute microphone"],
    "settings": ["settings", "open settings", "close settings"],
}


def _walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from _walk(child, depth + 1)


def _app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "vostrel":
            return app
    return None


def controls():
    """Every clickable control of the program's pages with its name, role,
    screen rectangle and pressed/checked state."""
    app = _app()
    found = []
    for node in _walk(app):
        try:
            role = node.get_role_name()
            if role not in CLICKABLE and role != "label" and role != "static":
                continue
            ext = node.get_extents(Atspi.CoordType.SCREEN)
            states = node.get_state_set()
            value = None
            if role in ("slider", "spin button"):
                iface = node.get_value_iface()
                value = iface.get_current_value() if iface is not None else None
            found.append({
                "value": value,
                "name": (node.get_name() or "").strip(),
                "description": (node.get_description() or "").strip(),
                "role": role,
                "rect": (ext.x, ext.y, ext.width, ext.height),
                "pressed": states.contains(Atspi.StateType.PRESSED) or states.contains(Atspi.StateType.CHECKED),
                "showing": states.contains(Atspi.StateType.SHOWING),
                "selected": states.contains(Atspi.StateType.SELECTED),
            })
        except Exception:
            continue
    return found


def texts():
    """All names of the accessible nodes of the program (labels and texts)."""
    app = _app()
    names = []
    for node in _walk(app):
        try:
            name = (node.get_name() or "").strip()
            if name:
                names.append(name)
            if node.get_role_name() in ("label", "static", "text"):
                text = _text_of(node)
                if text is not None:
                    names.append(text)
        except Exception:
            continue
    return names


def _text_of(node):
    text = node.get_text_iface()
    return None if text is None else text.get_text(0, text.get_character_count()).strip()


def texts_of_role(role):
    """The texts of the program's accessible nodes of one role ("section" for
    a plain element of a page, such as the timer pill)."""
    found = []
    app = _app()
    # A fresh tree, so that an element added since the last walk is found.
    if app is not None:
        app.clear_cache()
    for node in _walk(app):
        try:
            text = _text_of(node) if node.get_role_name() == role else None
            if text is not None:
                found.append(text)
        except Exception:
            continue
    return found


def find(names, role_filter=CLICKABLE, within=None):
    """The first showing control whose name or description matches one of
    names (case-insensitive), optionally inside the rectangle within."""
    wanted = [n.lower() for n in names]
    for c in controls():
        if c["role"] not in role_filter or not c["showing"]:
            continue
        if c["name"].lower() in wanted or c["description"].lower() in wanted:
            x, y, w, h = c["rect"]
            if within:
                wx, wy, ww, wh = within
                if not (wx <= x + w / 2 <= wx + ww and wy <= y + h / 2 <= wy + wh):
                    continue
            return c
    return None


def centre(control):
    x, y, w, h = control["rect"]
    return x + w // 2, y + h // 2


def bar_control(main_wid, which):
    """Screen position of a toolbar control of the slid-in bar."""
    bar = window_info(main_wid)
    if not bar or not bar["mapped"]:
        raise Failure(f"the control bar is not shown, cannot reach its {which} button")
    rect = (bar["x"], bar["y"], bar["width"], 60)
    control = find(BAR_NAMES[which], within=rect)
    if control:
        return centre(control)
    dx, dy = BAR_LAYOUT[which]
    return bar["x"] + dx, bar["y"] + dy


def wait_find(names, timeout=10.0, **kwargs):
    return wait_until(f"a control named {names[0]!r}", lambda: find(names, **kwargs), timeout=timeout)
