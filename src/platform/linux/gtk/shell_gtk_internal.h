#pragma once

// Internals of the GTK/WebKitGTK shell, shared by its source files only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gtk/shell_gtk.h"
#include "platform/linux/settings_store_file.h"

namespace vostrel::gtk_shell {

// The name of the script-message handler the pages post their commands to.
inline constexpr const char* kMessageHandler = "vostrel";
inline constexpr std::string_view kPageScheme = "vostrel";
inline constexpr std::string_view kPageHost = "localhost";

class GtkShell;

// The answer to one command of a page; given at most once. Dropped
// unanswered, it rejects the page's call.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void resolve(const json& value);
  void reject(std::string_view text);
  void answer(const CommandAnswer& answer);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};
using ReplyPtr = std::shared_ptr<PageReply>;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkShell& shell, WindowRecord record);
  ~GtkShellWindow() override;

  // Creates the GTK window and its web view and starts loading the page.
  Status build();
  // Destroys the GTK window now (teardown and queued closes).
  void destroy();

  const std::string& label() const override { return record_.label; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status set_always_on_top(bool on_top) override;
  Status set_position(int32_t x, int32_t y) override;
  Status set_size(uint32_t width, uint32_t height) override;
  Status set_logical_size(double width, double height) override;
  Result<std::optional<CurrentDisplay>> current_display() override;
  Status request_close() override;
  Status eval(std::string script) override;

  bool alive() const { return window_ != nullptr; }
  bool is_visible() const;
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* view() const { return view_; }
  GtkShell& shell() { return shell_; }
  // The origin ("scheme://host[:port]") of the document shown: the last
  // committed load, "" before the first one (the initial empty document).
  std::string document_origin() const;

 private:
  Status closed_error() const;
  int scale() const;
  // Makes the window see-through for the map that follows and sets it
  // opaque again once its page has drawn two frames and the window has been
  // painted with them (or after a time limit).
  void conceal_until_painted();
  void reveal_after_next_paint(uint64_t generation);
  void reveal(uint64_t generation);
  static void after_paint_cb(GdkFrameClock* clock, gpointer self);
  void on_destroyed();
  static void destroy_cb(GtkWidget*, gpointer self);
  static gboolean map_cb(GtkWidget*, GdkEvent*, gpointer self);
  static void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);

  GtkShell& shell_;
  WindowRecord record_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::string committed_uri_;
  bool has_position_ = false;
  // Counts the shows that wait for a paint; a hide or a later show makes
  // an earlier wait's reveal a no-op.
  uint64_t reveal_generation_ = 0;
  GdkFrameClock* after_paint_clock_ = nullptr;
  gulong after_paint_handler_ = 0;
  uint64_t after_paint_generation_ = 0;
  int x_ = 0;  // last requested position, GTK (logical) pixels
  int y_ = 0;
};

struct PluginCall {
  GtkShell& shell;
  std::shared_ptr<GtkShellWindow> window;
  const std::string& command;
  const json& args;
  ReplyPtr reply;
};
using PluginCommand = std::function<void(PluginCall& call)>;
using PluginTable = std::map<std::string, PluginCommand, std::less<>>;

void add_core_plugins(PluginTable& table);  // event bridge, app, window
void add_store_plugin(PluginTable& table);
void add_dialog_plugin(PluginTable& table);
void add_opener_plugin(PluginTable& table);

// Argument readers for plugin commands: the value, or a rejection already
// sent (nothing returned).
const json* arg_of(PluginCall& call, std::string_view key, json::value_t type, bool optional = false);

// Navigation policy, alert dialogs and the pages' scheme.
void connect_page_policies(GtkShellWindow& window);
void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const PageFiles> page_files);
// A GTK message dialog transient for `parent`, kept above; `done` runs once
// when it is answered.
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                         GtkMessageType type, std::function<void()> done);

// Passed to emitters on other threads; cleared when the shell ends.
struct EmitGate {
  std::mutex mutex;
  GtkShell* shell = nullptr;
};

class GtkShell final : public Shell {
 public:
  GtkShell(AppContext context, ShellHooks hooks);
  ~GtkShell() override;

  Status start();
  void on_ready();
  void teardown();
  int exit_code() const { return exit_code_; }

  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowRecord& record) override;
  void exit(int code) override;
  Tray& tray() override;
  GlobalShortcuts& global_shortcuts() override;
  Status emit(std::string_view event, const json& payload) override;

  const AppContext& context() const { return context_; }
  ShellHooks& hooks() { return hooks_; }
  WebKitWebContext* web_context() const { return web_context_; }
  // The view of an open window other than `self`, for a new view to share
  // its web process; null when there is none.
  WebKitWebView* view_to_share(const GtkShellWindow* self) const;
  SettingsStores& stores() { return stores_; }
  uint64_t next_listener_id() { return next_listener_id_++; }

  // UI thread: runs window.__vostrelEvent(name, payload) in every page of the
  // app (or only in the window `only_label`).
  void deliver_event(std::string_view event, const json& payload, std::string_view only_label = {});
  void handle_message(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void forget_window(const std::string& label);
  Status open_url(const std::string& url);
  // The window alerts and dialogs should stay with: the caller when shown,
  // else the control bar.
  GtkWindow* dialog_parent(GtkShellWindow* caller);

 private:
  AppContext context_;
  ShellHooks hooks_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  PluginTable plugins_;
  SettingsStores stores_;
  std::shared_ptr<EmitGate> gate_ = std::make_shared<EmitGate>();
  std::unique_ptr<Tray> fallback_tray_;
  std::unique_ptr<GlobalShortcuts> fallback_shortcuts_;
  std::vector<guint> signal_sources_;
  uint64_t next_listener_id_ = 1;
  int exit_code_ = 0;
  bool exit_requested_ = false;
};

}  // namespace vostrel::gtk_shell
