/*
 * Runs the GTK web-view shell. run_gtk_shell initialises GTK, builds a GtkShell and calls start,
 * which creates the web context, page scheme, default icon and signal handlers. An idle callback
 * then runs on_ready (the configured windows, then setup), and gtk_main runs until exit quits it.
 * A shared gate holds the shell pointer under its mutex, so events posted from any thread by emit
 * find the shell or learn that teardown cleared it. teardown runs after the loop and again from
 * the destructor; its hook is taken by exchange and its sources, windows and context are cleared,
 * so the second run does not repeat them.
 */
#include "platform/linux/gtk/shell_gtk.h"

#include <glib-unix.h>

#include <csignal>
#include <utility>

#include "common/diagnostics.h"
#include "common/guarded.h"
#include "platform/linux/gtk/pixbuf_rgba.h"
#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel {
namespace gtk_shell {
namespace {

// Stand-ins when the program installs no tray or shortcut service.
class MissingTray final : public Tray {
 public:
  // Each call fails with a text, so callers get an error rather than no service.
  Result<std::shared_ptr<TrayMenuItem>> create_menu_item(std::string, std::string, bool) override {
    return fail("no tray service is installed");
  }
  Result<std::shared_ptr<TrayMenu>> create_menu() override { return fail("no tray service is installed"); }
  Status build_icon(TrayIconSpec) override { return fail("no tray service is installed"); }
};

class MissingShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(std::string_view, ShortcutHandler) override {
    return fail("no global-shortcut service is installed");
  }
  Status unregister_shortcut(std::string_view) override {
    return fail("no global-shortcut service is installed");
  }
};

struct PostedEvent {
  std::shared_ptr<EmitGate> gate;
  std::string event;
  json payload;
};

}  // namespace

GtkShell::GtkShell(AppContext context, ShellHooks hooks)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      stores_(app_data_dir(context_.config.identifier)) {
  // Posted events hold the gate and may outlive the shell; it points back here until teardown
  // clears it.
  gate_->shell = this;
  // tray() and global_shortcuts() fall back to these, so each always has an object to return.
  if (!hooks_.tray) fallback_tray_ = std::make_unique<MissingTray>();
  if (!hooks_.global_shortcuts) fallback_shortcuts_ = std::make_unique<MissingShortcuts>();
  add_core_plugins(plugins_);
  add_store_plugin(plugins_);
  add_dialog_plugin(plugins_);
  add_opener_plugin(plugins_);
}

GtkShell::~GtkShell() {
  teardown();
}

Status GtkShell::start() {
  // While this is null, create_window refuses, so windows exist only after start succeeded.
  web_context_ = webkit_web_context_new_ephemeral();
  if (!web_context_) return fail("cannot create the web context");
  // The pages come from memory and never navigate away: no page cache and
  // the smallest resource caches.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(web_context_, context_.page_files);
  if (GdkPixbuf* icon = pixbuf_from_rgba(context_.default_window_icon)) {
    gtk_window_set_default_icon(icon);
    // The pixbuf is this function's reference, dropped once it has been set as the default icon.
    g_object_unref(icon);
  }
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // The handlers run from the main loop, not in signal context, so they may call the hook and
    // exit. G_SOURCE_CONTINUE keeps them for later signals, and an exception from the hook still
    // ends the loop with code 0.
    signal_sources_.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          try {
            if (shell->hooks_.on_terminate_signal) {
              shell->hooks_.on_terminate_signal(*shell);
            } else {
              shell->exit(0);
            }
          } catch (...) {
            shell->exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  return {};
}

void GtkShell::on_ready() {
  for (const WindowRecord& record : context_.config.windows) {
    // A window that fails is reported and skipped; the other windows and setup still run.
    if (auto created = create_window(record); !created) {
      diag_line("shell: window " + record.label + " could not be created: " + created.error());
    }
  }
  // Moving the hook out before the call means that a second on_ready, or one reached from inside
  // setup, finds nothing to run.
  auto setup = std::move(hooks_.setup);
  hooks_.setup = nullptr;  // runs once, never again
  if (!setup) return;
  try {
    if (Status status = setup(*this); !status) diag_line("setup failed: " + status.error());
  } catch (const std::exception& e) {
    diag_line(std::string("setup failed: ") + e.what());
  }
}

void GtkShell::teardown() {
  // Exchanged out, so the hook runs at most once across both teardown calls.
  if (auto loop_end = std::exchange(hooks_.on_loop_end, nullptr)) guarded("loop end", [&] { loop_end(*this); });
  stores_.flush();  // pending saves are written while their pages still exist
  {
    // From here on, emit fails and events already queued find a null shell and deliver nothing.
    std::lock_guard lock(gate_->mutex);
    gate_->shell = nullptr;
  }
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  // Iterating a copy keeps the loop valid even if a window's destroy changes windows_.
  auto windows = windows_;
  for (auto& [label, window] : windows) window->destroy();
  windows_.clear();
  if (web_context_) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  auto it = windows_.find(label);
  // A dead window still in the map counts as absent, so its label can be used again.
  if (it == windows_.end() || !it->second->alive()) return nullptr;
  return it->second;
}

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowRecord& record) {
  if (!web_context_) return fail("the shell is not running");
  if (record.label.empty()) return fail("a window needs a label");
  if (window(record.label)) return fail("a window with the label " + record.label + " already exists");
  // The window is in the map while it builds; a failed build destroys it and removes it again.
  auto window = std::make_shared<GtkShellWindow>(*this, record);
  windows_[record.label] = window;
  if (Status built = window->build(); !built) {
    window->destroy();
    windows_.erase(record.label);
    return fail(built.take_error());
  }
  return std::shared_ptr<Window>(window);
}

WebKitWebView* GtkShell::view_to_share(const GtkShellWindow* self) const {
  for (const auto& [label, window] : windows_) {
    // Returns the view of the first other live window that has one, or null when there is none.
    if (window.get() != self && window->alive() && window->view()) return window->view();
  }
  return nullptr;
}

void GtkShell::forget_window(const std::string& label) {
  auto it = windows_.find(label);
  // Only a dead entry is erased, so a live window with the same label stays.
  if (it != windows_.end() && !it->second->alive()) windows_.erase(it);
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  // Before gtk_main starts, there is no loop to quit; the code is only recorded.
  if (gtk_main_level() > 0) gtk_main_quit();
}

Tray& GtkShell::tray() {
  return hooks_.tray ? *hooks_.tray : *fallback_tray_;
}

GlobalShortcuts& GtkShell::global_shortcuts() {
  return hooks_.global_shortcuts ? *hooks_.global_shortcuts : *fallback_shortcuts_;
}

Status GtkShell::emit(std::string_view event, const json& payload) {
  {
    std::lock_guard lock(gate_->mutex);
    if (!gate_->shell) return fail("the shell has ended");
  }
  // Owned by the source, whose destroy notify deletes it once the callback has run or the source
  // is dropped.
  auto* posted = new PostedEvent{gate_, std::string(event), payload};
  // Always through the loop, from any thread: the emitter never waits and
  // events keep their order.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<PostedEvent*>(data);
        GtkShell* shell = nullptr;
        {
          std::lock_guard lock(posted->gate->mutex);
          shell = posted->gate->shell;
        }
        try {
          if (shell) shell->deliver_event(posted->event, posted->payload);
        } catch (...) {
        }
        // Each event runs once; a throwing delivery is swallowed so the loop goes on.
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<PostedEvent*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return {};
}

void GtkShell::deliver_event(std::string_view event, const json& payload, std::string_view only_label) {
  // Name and payload are dumped as ASCII JSON. For example, event "x" with payload {"a":1} gives
  // window.__vostrelEvent&&window.__vostrelEvent("x",{"a":1}); and the && skips pages without the
  // handler.
  const std::string script = "window.__vostrelEvent&&window.__vostrelEvent(" + dump_json_ascii(json(event)) +
                             "," + dump_json_ascii(payload) + ");";
  auto windows = windows_;
  for (auto& [label, window] : windows) {
    if (!only_label.empty() && label != only_label) continue;
    // Only documents of the app origin receive events; a window showing another origin gets none.
    if (window->alive() && window->document_origin() == kAppOrigin) (void)window->eval(script);
  }
}

Status GtkShell::open_url(const std::string& url) {
  if (hooks_.open_url) return hooks_.open_url(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The fallback text covers a failure that left no GError.
    std::string text = error ? error->message : "cannot open " + url;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

GtkWindow* GtkShell::dialog_parent(GtkShellWindow* caller) {
  // A hidden caller gives way to the visible main window. When neither is visible, the caller's
  // window is used, or null when there is no caller.
  if (caller && caller->is_visible()) return caller->gtk_window();
  auto it = windows_.find(kMainWindowLabel);
  if (it != windows_.end() && it->second->is_visible()) return it->second->gtk_window();
  return caller ? caller->gtk_window() : nullptr;
}

}  // namespace gtk_shell

Status init_gtk() {
  // Only success is remembered, so a failed initialisation can be tried again.
  static bool ready = false;
  if (ready) return {};
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");
  ready = true;
  return {};
}

int run_gtk_shell(AppContext context, ShellHooks hooks) {
  if (Status gtk = init_gtk(); !gtk) {
    diag_line("an error occurred while running the application: " + gtk.error());
    return 1;
  }
  gtk_shell::GtkShell shell(std::move(context), std::move(hooks));
  if (Status started = shell.start(); !started) {
    diag_line("an error occurred while running the application: " + started.error());
    return 1;
  }
  // on_ready runs once the loop is running; the shell on this stack outlives gtk_main, so the
  // pointer stays valid.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<gtk_shell::GtkShell*>(data)->on_ready();
        return G_SOURCE_REMOVE;
      },
      &shell, nullptr);
  gtk_main();
  // Called here so the loop-end hook and the flush happen before the exit code is returned.
  shell.teardown();
  return shell.exit_code();
}

}  // namespace vostrel
