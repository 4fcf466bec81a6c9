#include <cmath>
#include <limits>

#include "common/diagnostics.h"
#include "platform/linux/gtk/shell_gtk_internal.h"

// Last: Xlib defines macros (Status among them) that clash with our names.
#include <gdk/gdkx.h>
#undef Status

namespace vostrel::gtk_shell {
namespace {

void sync_display(GtkWidget* widget) {
  if (GdkDisplay* display = gtk_widget_get_display(widget)) gdk_display_sync(display);
}

GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) return monitor;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

int to_gtk_pixels(double logical) {
  return static_cast<int>(std::lround(std::clamp(logical, 1.0, MAX_WINDOW_SIDE)));
}

// Resolves at the second animation frame after the page became visible: by
// then the view has received the first frame with everything the page
// changed while hidden.
constexpr const char* kTwoFramesScript =
    "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
// A page that does not answer (hung, or between two loads) is shown anyway.
constexpr guint kRevealLimitMs = 3000;

struct PendingReveal {
  std::weak_ptr<GtkShellWindow> window;
  uint64_t generation;
};

}  // namespace

GtkShellWindow::GtkShellWindow(GtkShell& shell, WindowRecord record)
    : shell_(shell), record_(std::move(record)) {}

GtkShellWindow::~GtkShellWindow() {
  destroy();
}

Status GtkShellWindow::build() {
  std::string page = record_.url;
  if (page.find("://") != std::string::npos)
    return fail("only the application's own pages can be opened: " + page);
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  const double width = record_.width.value_or(800.0), height = record_.height.value_or(600.0);
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return fail("invalid window size");
  }

  content_manager_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content_manager_, "script-message-with-reply-received::vostrel", G_CALLBACK(message_cb),
                   this);
  // A view related to another window's shares its web process: one process
  // for all pages. Each view keeps its own content manager (and with it its
  // own message handler, bound to this window) and its own settings.
  if (WebKitWebView* related = shell_.view_to_share(this)) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                         content_manager_, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(),
                                         "user-content-manager", content_manager_, nullptr));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              g_getenv("VOSTREL_WEB_CONSOLE") != nullptr);
  connect_page_policies(*this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, record_.title.c_str());
  gtk_window_set_decorated(window, record_.decorations);
  gtk_window_set_resizable(window, record_.resizable);
  gtk_window_set_keep_above(window, record_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, record_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, record_.skip_taskbar);
  gtk_window_set_focus_on_map(window, record_.focus);
  // Without decorations there is no client-side frame, so no shadow either.
  if (record_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  const int w = to_gtk_pixels(width), h = to_gtk_pixels(height);
  if (record_.resizable) {
    gtk_window_set_default_size(window, w, h);
  } else {
    // A non-resizable window ignores gtk_window_resize; a size request holds.
    gtk_widget_set_size_request(window_, w, h);
  }
  if (record_.center) {
    if (GdkMonitor* monitor = primary_monitor(gtk_widget_get_display(window_))) {
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      x_ = area.x + (area.width - w) / 2;
      y_ = area.y + (area.height - h) / 2;
      has_position_ = true;
      gtk_window_move(window, x_, y_);
    }
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(destroy_cb), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(map_cb), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);

  std::string uri = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + page;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (record_.visible) {
    gtk_widget_show(window_);
    if (record_.focus) gtk_window_present(window);
  }
  return {};
}

void GtkShellWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);  // runs on_destroyed
}

void GtkShellWindow::destroy_cb(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  // forget_window may drop the last owner: keep this object alive until done.
  std::shared_ptr<GtkShellWindow> keep;
  try {
    keep = window->shared_from_this();
  } catch (...) {
  }
  window->on_destroyed();
}

void GtkShellWindow::on_destroyed() {
  if (!window_) return;
  if (after_paint_handler_) g_signal_handler_disconnect(after_paint_clock_, after_paint_handler_);
  after_paint_handler_ = 0;
  after_paint_clock_ = nullptr;
  window_ = nullptr;
  view_ = nullptr;
  if (content_manager_) {
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    g_object_unref(content_manager_);
    content_manager_ = nullptr;
  }
  shell_.forget_window(record_.label);
}

gboolean GtkShellWindow::map_cb(GtkWidget*, GdkEvent*, gpointer self) {
  // A window manager may place a window on its first map; put it back where
  // the program asked.
  auto* window = static_cast<GtkShellWindow*>(self);
  if (window->window_ && window->has_position_)
    gtk_window_move(GTK_WINDOW(window->window_), window->x_, window->y_);
  return FALSE;
}

void GtkShellWindow::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<GtkShellWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  window->committed_uri_ = uri ? uri : "";
  if (const auto& loaded = window->shell_.hooks().on_page_load) loaded(window->record_.label);
}

gboolean GtkShellWindow::message_cb(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  try {
    window->shell_.handle_message(*window, value, reply);
  } catch (const std::exception& e) {
    diag_line(std::string("shell: command failed: ") + e.what());
    webkit_script_message_reply_return_error_message(reply, "internal error");
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

Status GtkShellWindow::closed_error() const {
  return fail("window " + record_.label + " is closed");
}

int GtkShellWindow::scale() const {
  return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

bool GtkShellWindow::is_visible() const {
  return window_ && gtk_widget_get_visible(window_);
}

Status GtkShellWindow::show() {
  if (!window_) return closed_error();
  if (record_.reveal_when_painted && !gtk_widget_get_visible(window_)) conceal_until_painted();
  gtk_widget_show(window_);
  sync_display(window_);
  return {};
}

Status GtkShellWindow::hide() {
  if (!window_) return closed_error();
  ++reveal_generation_;  // a reveal still pending would show nothing new
  gtk_widget_hide(window_);
  sync_display(window_);
  return {};
}

// While a window is hidden its page does not paint, and a map shows the last
// picture the view holds from before the hide (old strokes, say) until the
// page's next frame replaces it. At opacity 0 GTK paints the window (an RGBA
// visual) fully transparent, which keeps that picture off the screen; the
// window is mapped all the same, so it takes input and focus at once.
void GtkShellWindow::conceal_until_painted() {
  const uint64_t generation = ++reveal_generation_;
  gtk_widget_set_opacity(window_, 0.0);
  auto self = weak_from_this();
  webkit_web_view_call_async_javascript_function(
      view_, kTwoFramesScript, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        if (error) g_error_free(error);  // a page that cannot answer is shown as it is
        if (auto window = pending->window.lock()) window->reveal_after_next_paint(pending->generation);
      },
      new PendingReveal{self, generation});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRevealLimitMs,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<PendingReveal*>(data);
        if (auto window = pending->window.lock()) window->reveal(pending->generation);
        return G_SOURCE_REMOVE;
      },
      new PendingReveal{self, generation}, [](gpointer data) { delete static_cast<PendingReveal*>(data); });
}

// The view may hold the new frame without having drawn it into the window
// yet: the window still shows what the map drew. One more paint of the whole
// window, then the reveal.
void GtkShellWindow::reveal_after_next_paint(uint64_t generation) {
  if (!window_ || generation != reveal_generation_) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window_);
  if (!clock) return reveal(generation);
  if (!after_paint_handler_) {
    after_paint_handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint_cb), this);
    after_paint_clock_ = clock;
  }
  after_paint_generation_ = generation;
  gtk_widget_queue_draw(window_);
}

void GtkShellWindow::after_paint_cb(GdkFrameClock* clock, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  g_signal_handler_disconnect(clock, window->after_paint_handler_);
  window->after_paint_handler_ = 0;
  window->after_paint_clock_ = nullptr;
  window->reveal(window->after_paint_generation_);
}

void GtkShellWindow::reveal(uint64_t generation) {
  if (!window_ || generation != reveal_generation_) return;
  ++reveal_generation_;  // this show is over: later calls for it do nothing
  gtk_widget_set_opacity(window_, 1.0);
  if (GdkDisplay* display = gtk_widget_get_display(window_)) gdk_display_flush(display);
}

Status GtkShellWindow::focus() {
  if (!window_) return closed_error();
  if (!gtk_widget_get_visible(window_)) return {};  // nothing to focus while hidden
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  guint32 time =
      gdk_window && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  sync_display(window_);
  return {};
}

Status GtkShellWindow::set_always_on_top(bool on_top) {
  if (!window_) return closed_error();
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  sync_display(window_);
  return {};
}

Status GtkShellWindow::set_position(int32_t x, int32_t y) {
  if (!window_) return closed_error();
  const int s = scale();
  x_ = x / s;
  y_ = y / s;
  has_position_ = true;
  gtk_window_move(GTK_WINDOW(window_), x_, y_);
  sync_display(window_);
  return {};
}

Status GtkShellWindow::set_size(uint32_t width, uint32_t height) {
  if (!window_) return closed_error();
  if (!valid_window_size(width, height)) return fail("invalid window size");
  const int s = scale();
  const int w = std::max(1, static_cast<int>(width) / s), h = std::max(1, static_cast<int>(height) / s);
  gtk_widget_set_size_request(window_, w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  // Resize the X window now as well; GTK's next layout agrees with it.
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) gdk_window_resize(gdk_window, w, h);
  sync_display(window_);
  return {};
}

Status GtkShellWindow::set_logical_size(double width, double height) {
  if (!window_) return closed_error();
  if (!valid_window_size(width, height)) return fail("invalid window size");
  const double s = scale();
  return set_size(static_cast<uint32_t>(std::lround(width * s)),
                  static_cast<uint32_t>(std::lround(height * s)));
}

Result<std::optional<CurrentDisplay>> GtkShellWindow::current_display() {
  if (!window_) return fail("window " + record_.label + " is closed");
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (gdk_display_get_n_monitors(display) == 0) return std::optional<CurrentDisplay>();
  GdkMonitor* monitor = nullptr;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && gtk_widget_get_mapped(window_)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  } else {
    // An unmapped window sits at 0,0 for X: use where it was asked to be.
    int x = x_, y = y_, w = 0, h = 0;
    if (!has_position_) gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_widget_get_size_request(window_, &w, &h);
    monitor = gdk_display_get_monitor_at_point(display, x + std::max(w, 0) / 2, y + std::max(h, 0) / 2);
  }
  if (!monitor) return std::optional<CurrentDisplay>();
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  CurrentDisplay current;
  current.x = area.x * s;
  current.y = area.y * s;
  current.width = static_cast<uint32_t>(std::max(0, area.width * s));
  current.height = static_cast<uint32_t>(std::max(0, area.height * s));
  current.scale_factor = s;
  return std::optional<CurrentDisplay>(current);
}

Status GtkShellWindow::request_close() {
  if (!window_) return closed_error();
  auto* weak = new std::weak_ptr<GtkShellWindow>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto window = static_cast<std::weak_ptr<GtkShellWindow>*>(data)->lock()) window->destroy();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(data); });
  return {};
}

Status GtkShellWindow::eval(std::string script) {
  if (!view_) return closed_error();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

std::string GtkShellWindow::document_origin() const {
  if (!view_ || committed_uri_.empty()) return {};
  std::string_view text(committed_uri_);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {};
  size_t end = text.find_first_of("/?#", sep + 3);
  return std::string(text.substr(0, end));
}

}  // namespace vostrel::gtk_shell
