/*
 * Fakes for the windowing shell, its tray and its global shortcuts, all writing to the single
 * CallLog owned by FakeShell, so a test can assert the exact order of window, tray, shortcut and
 * emit operations. FakeShell hands a reference to that log to each window it makes and to its tray
 * and shortcut service. Windows are kept by label until removed, replaced or swept by
 * run_queued_closes. Failures are scripted per operation name through ScriptedFailures maps or
 * optional fields, and a failing call is still logged before it fails.
 */
#pragma once

// A scripted shell for unit tests: windows that log every operation into one
// call log shared with the tray, the shortcut service and the fake clock;
// failures scripted per operation; a scripted current display; emitted
// events and evaluated scripts kept for the test to read.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/global_shortcuts.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace vostrel::fakes {

using CallLog = std::vector<std::string>;

// Failures by operation name; a scripted failure stays until erased.
class ScriptedFailures {
 public:
  // Setting an op again replaces its text; keys match exactly, so "show" and "show#2" are separate
  // entries.
  void set(const std::string& op, std::string text) { failures_[op] = std::move(text); }
  void clear(const std::string& op) { failures_.erase(op); }
  std::optional<std::string> get(const std::string& op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> failures_;
};

class FakeShell;

class FakeWindow final : public Window {
 public:
  // The log is held by reference and must outlive the window; FakeShell meets this by owning both.
  FakeWindow(std::string label, CallLog& log) : label_(std::move(label)), log_(log) {}

  const std::string& label() const override { return label_; }

  Status show() override {
    return op("show", [&] { visible = true; });
  }
  Status hide() override {
    return op("hide", [&] { visible = false; });
  }
  Status focus() override {
    // Focus only logs and counts; it has no state to change.
    return op("focus", [] {});
  }
  Status set_always_on_top(bool on_top) override {
    return op("on_top", on_top ? "true" : "false", [&] { always_on_top = on_top; });
  }
  Status set_position(int32_t new_x, int32_t new_y) override {
    // Logged as "<label>.move x,y", e.g. "main.move -10,20"; the fields change only if no failure
    // applies.
    return op("move", std::to_string(new_x) + "," + std::to_string(new_y), [&] {
      x = new_x;
      y = new_y;
    });
  }
  Status set_size(uint32_t w, uint32_t h) override {
    return op("size", std::to_string(w) + "x" + std::to_string(h), [&] {
      width = w;
      height = h;
    });
  }
  Status set_logical_size(double w, double h) override {
    // Sizes pass through fmt, so 800.5 by 600.0 logs "logical_size 800.5x600"; no field is
    // changed.
    return op("logical_size", fmt(w) + "x" + fmt(h), [] {});
  }
  Result<std::optional<CurrentDisplay>> current_display() override {
    // Unlike the other operations this one is neither logged nor counted, and only the bare
    // "current_display" key is checked, never a numbered one.
    if (auto error = failures.get("current_display")) return fail(*error);
    return display;
  }
  Status request_close() override {
    // Only marks the window; it stays reachable through the shell until
    // FakeShell::run_queued_closes removes it.
    return op("close", [&] { close_requested = true; });
  }
  Status eval(std::string script) override {
    // A failed eval is logged but its script is not stored.
    return op("eval", [&] { scripts.push_back(std::move(script)); });
  }

  ScriptedFailures failures;
  std::optional<CurrentDisplay> display;
  std::vector<std::string> scripts;
  bool visible = false;
  bool always_on_top = false;
  bool close_requested = false;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;

 private:
  // std::to_string prints six decimals, so 600.0 becomes "600.000000", then "600." after trimming
  // zeros, then "600"; 0.5 becomes "0.5".
  static std::string fmt(double v) {
    std::string s = std::to_string(v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  template <typename F>
  Status op(const std::string& name, F&& apply) {
    return op(name, "", std::forward<F>(apply));
  }
  // Logs "<label>.<op>[ <args>]", then fails as scripted ("<op>" on every
  // call, "<op>#<n>" on the n-th only) or applies.
  template <typename F>
  Status op(const std::string& name, const std::string& args, F&& apply) {
    log_.push_back(label_ + "." + name + (args.empty() ? "" : " " + args));
    // Counted per operation name before the failure checks, so "show#2" hits the second show call
    // even when the first one failed.
    const int n = ++calls_[name];
    // A bare-name failure is checked first and applies to every call until cleared.
    if (auto error = failures.get(name)) return fail(*error);
    if (auto error = failures.get(name + "#" + std::to_string(n))) return fail(*error);
    apply();
    return {};
  }

  std::string label_;
  CallLog& log_;
  std::map<std::string, int> calls_;
};

class FakeTrayMenuItem final : public TrayMenuItem {
 public:
  explicit FakeTrayMenuItem(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
};

class FakeTrayMenu final : public TrayMenu {
 public:
  // Shares the tray's log and failure map by reference; an "append" failure logs the item but
  // keeps it out of items.
  FakeTrayMenu(CallLog& log, ScriptedFailures& failures) : log_(log), failures_(failures) {}
  Status append(const std::shared_ptr<TrayMenuItem>& item) override {
    log_.push_back("tray.append " + item->id());
    if (auto error = failures_.get("append")) return fail(*error);
    items.push_back(item->id());
    return {};
  }
  std::vector<std::string> items;

 private:
  CallLog& log_;
  ScriptedFailures& failures_;
};

class FakeTray final : public Tray {
 public:
  explicit FakeTray(CallLog& log) : log_(log) {}

  Result<std::shared_ptr<TrayMenuItem>> create_menu_item(std::string id, std::string text,
                                                         bool enabled) override {
    log_.push_back("tray.item " + id + " " + text + (enabled ? "" : " disabled"));
    // Failures are keyed "item <id>", so one item can fail while others build; a disabled item's
    // log line ends in " disabled".
    if (auto error = failures.get("item " + id)) return fail(*error);
    return std::shared_ptr<TrayMenuItem>(std::make_shared<FakeTrayMenuItem>(id));
  }
  Result<std::shared_ptr<TrayMenu>> create_menu() override {
    log_.push_back("tray.menu");
    if (auto error = failures.get("menu")) return fail(*error);
    // Each successful call replaces menu, so the test reads the most recently built one.
    menu = std::make_shared<FakeTrayMenu>(log_, failures);
    return std::shared_ptr<TrayMenu>(menu);
  }
  Status build_icon(TrayIconSpec built) override {
    // Logged with the tooltip before the failure check; spec keeps only the last icon built
    // without failure.
    log_.push_back("tray.icon " + built.tooltip);
    if (auto error = failures.get("icon")) return fail(*error);
    spec = std::move(built);
    return {};
  }

  ScriptedFailures failures;
  std::shared_ptr<FakeTrayMenu> menu;
  std::optional<TrayIconSpec> spec;

 private:
  CallLog& log_;
};

// Registrations by text. A text listed in `held_elsewhere` cannot be
// registered (another program holds it).
class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit FakeGlobalShortcuts(CallLog& log) : log_(log) {}

  Status register_shortcut(std::string_view text, ShortcutHandler handler) override {
    std::string key(text);
    log_.push_back("shortcut.register " + key);
    // Checks run in this order, so an empty text fails as invalid even if held_elsewhere lists it;
    // each attempt is logged first.
    if (key.empty()) return fail("Invalid shortcut \"\": no key");
    // Only presence is tested, so a key mapped to false still counts as held.
    if (held_elsewhere.count(key)) return fail("Shortcut \"" + key + "\" is held by another program");
    if (registered.count(key)) return fail("Shortcut \"" + key + "\" is already registered");
    registered[key] = std::move(handler);
    return {};
  }
  Status unregister_shortcut(std::string_view text) override {
    std::string key(text);
    log_.push_back("shortcut.unregister " + key);
    // Fails when the text was never registered or was already removed, since erase then removes
    // nothing.
    if (registered.erase(key) == 0) return fail("Shortcut \"" + key + "\" is not registered");
    return {};
  }

  // Delivers an event to the handler of `text`; false when none is registered.
  bool deliver(const std::string& text, ShortcutState state) {
    auto it = registered.find(text);
    if (it == registered.end()) return false;
    // The handler is copied before the call, so a handler that unregisters its own shortcut does
    // not destroy the function object that is running.
    auto handler = it->second;
    handler(text, state);
    return true;
  }

  // Keys come out in map order, sorted by text, not in registration order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [text, handler] : registered) out.push_back(text);
    return out;
  }

  std::map<std::string, ShortcutHandler> registered;
  std::map<std::string, bool> held_elsewhere;

 private:
  CallLog& log_;
};

struct EmittedEvent {
  std::string name;
  json payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeShell final : public Shell {
 public:
  // log is declared before tray_ and shortcuts_, so it is built before they take references to it.
  FakeShell() : tray_(log), shortcuts_(log) {}

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto window = std::make_shared<FakeWindow>(label, log);
    // Replaces any window with the same label; the old one then lives on only through pointers
    // held elsewhere.
    windows_[label] = window;
    return window;
  }
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  void remove_window(const std::string& label) { windows_.erase(label); }
  // Runs the queued close requests, as the event loop would after a command.
  void run_queued_closes() {
    for (auto it = windows_.begin(); it != windows_.end();) {
      // erase returns the following iterator, which keeps the loop valid while removing.
      it = it->second->close_requested ? windows_.erase(it) : std::next(it);
    }
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return nullptr;
    return it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowRecord& record) override {
    log.push_back("shell.create " + record.label);
    // The failure is checked after logging and before storing, so a failed create leaves created
    // and the window map unchanged.
    if (create_failure) return fail(*create_failure);
    created.push_back(record);
    auto window = add_window(record.label);
    // Visibility and on-top state are copied from the record without logging show or on_top;
    // on_create then lets the test script the new window before the caller gets it.
    window->visible = record.visible;
    window->always_on_top = record.always_on_top;
    if (on_create) on_create(*window);
    return std::shared_ptr<Window>(window);
  }
  void exit(int code) override {
    log.push_back("shell.exit " + std::to_string(code));
    // Only records the code; the process keeps running.
    exit_code = code;
  }
  Tray& tray() override { return tray_; }
  GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  Status emit(std::string_view event, const json& payload) override {
    log.push_back("emit " + std::string(event));
    // A failed emit is logged but not added to events.
    if (emit_failure) return fail(*emit_failure);
    events.push_back({std::string(event), payload});
    return {};
  }

  FakeTray& fake_tray() { return tray_; }
  FakeGlobalShortcuts& fake_shortcuts() { return shortcuts_; }

  CallLog log;
  std::vector<EmittedEvent> events;
  std::vector<WindowRecord> created;
  std::optional<std::string> create_failure;
  std::optional<std::string> emit_failure;
  std::function<void(FakeWindow&)> on_create;  // to script a created window
  std::optional<int> exit_code;

 private:
  FakeTray tray_;
  FakeGlobalShortcuts shortcuts_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace vostrel::fakes
