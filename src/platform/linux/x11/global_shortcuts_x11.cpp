/*
 * Parses browser-style shortcut texts such as "Ctrl+Shift+K" into a keysym and modifier bits, then
 * grabs them on the X root window of GDK's default display and turns key events caught by a GDK
 * filter into pressed and released calls to handlers. parse_shortcut strips modifier prefixes and
 * maps the remaining key through single_code_point and keysym_of. Impl resolves each text to a
 * keycode and X mask and grabs every variant of that mask with Caps Lock and Num Lock added, so
 * the shortcut still fires while those locks are on. Each registration keeps a pressed flag, so a
 * held key gives one press call and one release call. Without an X11 GDK display, adding and
 * removing shortcuts fail.
 */
#include "platform/linux/x11/global_shortcuts_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib's macros would rename the result type and clash with C++ names.
#undef Status
#undef Bool

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <vector>

#include "common/diagnostics.h"

namespace vostrel {
namespace {

// Pairs a browser key name with its keysym; kNamedKeys is searched by exact, case-sensitive
// comparison.
struct NamedKey {
  const char* name;
  KeySym keysym;
};

// Browser key names (KeyboardEvent.key) that are not one character.
constexpr std::array<NamedKey, 25> kNamedKeys{{
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Backspace", XK_BackSpace},
    {"Escape", XK_Escape},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Space", XK_space},
    {"Spacebar", XK_space},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"PrintScreen", XK_Print},
    {"ContextMenu", XK_Menu},
    {"Help", XK_Help},
    {"Clear", XK_Clear},
    {"Plus", XK_plus},
}};

struct NamedModifier {
  const char* name;
  uint32_t bit;
};

// Modifier prefixes, matched without regard to case; several names share a bit, e.g. "meta",
// "super" and "cmd" all set shortcut_super.
constexpr std::array<NamedModifier, 7> kModifiers{{
    {"ctrl", shortcut_ctrl},
    {"control", shortcut_ctrl},
    {"alt", shortcut_alt},
    {"shift", shortcut_shift},
    {"meta", shortcut_super},
    {"super", shortcut_super},
    {"cmd", shortcut_super},
}};

// Folds each byte with tolower on unsigned char, so only ASCII letters compare without case; texts
// of different lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The one code point of a text of one UTF-8 character, or nothing.
std::optional<uint32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Length from the lead byte, e.g. 0xC3 >> 5 == 0x6 gives 2; a stray continuation byte or a lead
  // of 0xF8 and above gives 0.
  size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || s.size() != length) return std::nullopt;
  // E.g. "é" = C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  uint32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

std::optional<KeySym> keysym_of(std::string_view key) {
  if (auto cp = single_code_point(key)) {
    // Rejects C0 and C1 control characters, which have no printable key.
    if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) return std::nullopt;
    if (*cp <= 0xFF) return static_cast<KeySym>(*cp);  // Latin-1 keysyms are their code points
    // Above Latin-1, X's Unicode keysyms are 0x01000000 plus the code point, e.g. "€" (U+20AC)
    // gives 0x010020AC.
    return static_cast<KeySym>(0x01000000u | *cp);
  }
  for (const auto& named : kNamedKeys) {
    if (key == named.name) return named.keysym;
  }
  // F1 … F35
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
      std::isdigit(static_cast<unsigned char>(key[1]))) {
    // E.g. "F12": n becomes 1, then 12, giving XK_F1 + 11; "F0" and "F36" give nothing and "F1x"
    // fails at 'x'.
    int n = 0;
    for (char c : key.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 35) return static_cast<KeySym>(XK_F1 + n - 1);
    return std::nullopt;
  }
  // X's own keysym names ("KP_Add", "XF86AudioPlay" …).
  const KeySym sym = XStringToKeysym(std::string(key).c_str());
  // X's names are tried last and with their own case, so "kp_add" is not found.
  if (sym == NoSymbol) return std::nullopt;
  return sym;
}

// Maps the portable bits onto core X masks: alt to Mod1Mask, super to Mod4Mask.
unsigned int x_modifiers(uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & shortcut_ctrl) mask |= ControlMask;
  if (modifiers & shortcut_alt) mask |= Mod1Mask;
  if (modifiers & shortcut_shift) mask |= ShiftMask;
  if (modifiers & shortcut_super) mask |= Mod4Mask;
  return mask;
}

// Only these four take part in matching a press; Lock, Num Lock and any other bits in the event
// state are masked away.
constexpr unsigned int kRelevantModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

// Strips leading "name+" prefixes until none matches, in any order and repeats allowed, e.g.
// "Ctrl+Plus" leaves "Plus" and "Ctrl++" leaves "+" (code point 0x2B); a prefix needs at least one
// character after its '+'.
Result<ParsedShortcut> parse_shortcut(std::string_view text) {
  ParsedShortcut parsed;
  std::string_view rest = text;
  for (bool matched = true; matched;) {
    matched = false;
    for (const auto& modifier : kModifiers) {
      const std::string_view name = modifier.name;
      if (rest.size() > name.size() && rest[name.size()] == '+' &&
          equals_ignoring_case(rest.substr(0, name.size()), name)) {
        parsed.modifiers |= modifier.bit;
        rest.remove_prefix(name.size() + 1);
        matched = true;
        break;
      }
    }
  }
  // E.g. "Ctrl+" leaves nothing after the prefix.
  if (rest.empty()) return fail("Invalid shortcut " + quoted(text) + ": no key");
  // E.g. "Ctrl+Shift": "Shift" has no '+' after it, so it stays as the key and is rejected here.
  for (const auto& modifier : kModifiers) {
    if (equals_ignoring_case(rest, modifier.name)) {
      return fail("Invalid shortcut " + quoted(text) + ": no key besides the modifiers");
    }
  }
  auto keysym = keysym_of(rest);
  if (!keysym) return fail("Invalid shortcut " + quoted(text) + ": unknown key " + quoted(rest));
  parsed.keysym = static_cast<uint32_t>(*keysym);
  return parsed;
}

// Holds the X connection borrowed from GDK and the list of live grabs; the filter, add and remove
// all share registrations.
struct X11GlobalShortcuts::Impl {
  struct Registration {
    std::string text;
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
    ShortcutHandler handler;
    // Set on the first press and cleared on a real release, so repeats while held call the handler
    // only once.
    bool pressed = false;
  };

  // Stays null, along with display, when GDK has no X11 default display; add and remove check
  // display before any X call.
  GdkDisplay* gdk_display = nullptr;
  ::Display* display = nullptr;
  ::Window root = 0;
  GdkWindow* gdk_root = nullptr;
  std::vector<Registration> registrations;

  Impl() {
    gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return;
    display = gdk_x11_display_get_xdisplay(gdk_display);
    root = DefaultRootWindow(display);
    gdk_root = gdk_get_default_root_window();
    // Held keys then repeat as presses only, with one release at the end.
    int supported = False;
    // Whether the server supports this is ignored; is_repeat_release covers servers without it.
    XkbSetDetectableAutoRepeat(display, True, &supported);
    // The destructor removes the filter with the same function and data pair.
    gdk_window_add_filter(gdk_root, &Impl::filter, this);
  }

  ~Impl() {
    if (!display) return;
    // Every registration's grab variants are released before the filter goes away.
    for (const auto& registration : registrations) ungrab(registration.keycode, registration.modifiers);
    gdk_window_remove_filter(gdk_root, &Impl::filter, this);
  }

  // The modifier mask that carries Num Lock on this keyboard (0 when none).
  unsigned int num_lock_mask() const {
    // Keycode 0 means no key produces Num Lock, so no extra mask is needed.
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (num_lock == 0) return 0;
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        // Scans all eight modifier rows; if Num Lock sits in several, the last row found wins.
        if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  std::vector<unsigned int> variants(unsigned int modifiers) const {
    const unsigned int num_lock = num_lock_mask();
    std::vector<unsigned int> out;
    // E.g. Control with Num Lock on Mod2 gives Control, Control|Lock, Control|Mod2 and
    // Control|Lock|Mod2; when num_lock is 0 the duplicates drop out, leaving two.
    for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), num_lock, LockMask | num_lock}) {
      const unsigned int mask = modifiers | extra;
      if (std::find(out.begin(), out.end(), mask) == out.end()) out.push_back(mask);
    }
    return out;
  }

  // One grab under an error trap: false when the server refused it
  // (BadAccess: another client holds the combination).
  bool grab_one(KeyCode keycode, unsigned int mask) {
    gdk_x11_display_error_trap_push(gdk_display);
    XGrabKey(display, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
    // The trap pop returns the error code of the trapped request; nonzero means the server
    // refused.
    return gdk_x11_display_error_trap_pop(gdk_display) == 0;
  }

  // Errors are ignored per mask, so releasing a variant that was never grabbed does no harm.
  void ungrab(KeyCode keycode, unsigned int modifiers) {
    for (unsigned int mask : variants(modifiers)) {
      gdk_x11_display_error_trap_push(gdk_display);
      XUngrabKey(display, keycode, mask, root);
      gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    XFlush(display);
  }

  Registration* find(KeyCode keycode, unsigned int modifiers) {
    for (auto& registration : registrations) {
      if (registration.keycode == keycode && registration.modifiers == modifiers) return &registration;
    }
    return nullptr;
  }

  Result<std::pair<KeyCode, unsigned int>> resolve(std::string_view text) const {
    auto parsed = parse_shortcut(text);
    if (!parsed) return fail(parsed.error());
    // The keycode comes from the current keymap; a keysym no key produces fails here.
    const KeyCode keycode = XKeysymToKeycode(display, static_cast<KeySym>(parsed->keysym));
    if (keycode == 0) return fail("Invalid shortcut " + quoted(text) + ": its key is not on this keyboard");
    return std::pair{keycode, x_modifiers(parsed->modifiers)};
  }

  Status add(std::string_view text, ShortcutHandler handler) {
    if (!display) return fail("Global shortcuts need an X11 display");
    auto resolved = resolve(text);
    if (!resolved) return fail(resolved.error());
    const auto [keycode, modifiers] = *resolved;
    // Duplicates are judged by keycode and mask, so "ctrl+x" and "Control+x" count as the same
    // shortcut.
    if (find(keycode, modifiers)) return fail("Shortcut " + quoted(text) + " is already registered");
    std::vector<unsigned int> taken;
    for (unsigned int mask : variants(modifiers)) {
      if (!grab_one(keycode, mask)) {
        // Releases the masks grabbed so far, so a refused shortcut leaves no partial grab behind.
        for (unsigned int done : taken) {
          gdk_x11_display_error_trap_push(gdk_display);
          XUngrabKey(display, keycode, done, root);
          gdk_x11_display_error_trap_pop_ignored(gdk_display);
        }
        XFlush(display);
        return fail("Shortcut " + quoted(text) + " is already taken by another program");
      }
      taken.push_back(mask);
    }
    // Stored only once every variant is grabbed.
    registrations.push_back({std::string(text), keycode, modifiers, std::move(handler), false});
    return {};
  }

  Status remove(std::string_view text) {
    if (!display) return fail("Global shortcuts need an X11 display");
    auto resolved = resolve(text);
    if (!resolved) return fail(resolved.error());
    const auto [keycode, modifiers] = *resolved;
    // Matched by keycode and mask, so the text may be spelled differently from the registered one.
    auto it = std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
      return r.keycode == keycode && r.modifiers == modifiers;
    });
    if (it == registrations.end()) return fail("Shortcut " + quoted(text) + " is not registered");
    ungrab(keycode, modifiers);
    registrations.erase(it);
    return {};
  }

  // A release immediately followed by a press of the same key at the same
  // time is an auto-repeat on a server without detectable auto-repeat.
  bool is_repeat_release(const XKeyEvent& release) {
    // Nothing queued yet means a lone release, which counts as real.
    if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
  }

  static void call(Registration& registration, ShortcutState state) {
    // Copies, because a handler may change the registrations.
    ShortcutHandler handler = registration.handler;
    const std::string text = registration.text;
    // Exceptions are caught and logged so none unwinds through GDK's C callback.
    try {
      handler(text, state);
    } catch (const std::exception& e) {
      diag_line(std::string("global shortcut handler failed: ") + e.what());
    } catch (...) {
      diag_line("global shortcut handler failed");
    }
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(native);
    // Every other event goes on to GDK untouched.
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    if (event->type == KeyPress) {
      // E.g. Ctrl+K with Caps Lock on arrives as Control|Lock, which masks to Control and finds
      // the registration.
      Registration* registration =
          self->find(static_cast<KeyCode>(key.keycode), key.state & kRelevantModifiers);
      if (!registration) return GDK_FILTER_CONTINUE;
      if (!registration->pressed) {
        registration->pressed = true;
        call(*registration, ShortcutState::pressed);
      }
      // A matched press is removed so GTK never sees it, repeats included.
      return GDK_FILTER_REMOVE;
    }
    // Releases are matched by key code alone: the modifiers may already be up.
    for (auto& registration : self->registrations) {
      if (registration.keycode != key.keycode || !registration.pressed) continue;
      // A repeat leaves pressed set and is swallowed without a call.
      if (self->is_repeat_release(key)) return GDK_FILTER_REMOVE;
      registration.pressed = false;
      call(registration, ShortcutState::released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

// Impl is built at once; if no X11 display is found, every later register and unregister call
// fails.
X11GlobalShortcuts::X11GlobalShortcuts() : impl_(std::make_unique<Impl>()) {}
X11GlobalShortcuts::~X11GlobalShortcuts() = default;

Status X11GlobalShortcuts::register_shortcut(std::string_view text, ShortcutHandler handler) {
  return impl_->add(text, std::move(handler));
}

Status X11GlobalShortcuts::unregister_shortcut(std::string_view text) {
  return impl_->remove(text);
}

}  // namespace vostrel
