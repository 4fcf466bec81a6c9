// What a page may load and open: its own origin only; http, https, mailto
// and tel links go to the system through the link opener; every other
// navigation and every new window is refused. alert() becomes a GTK dialog.

#include "common/diagnostics.h"
#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {
namespace {

bool is_app_uri(std::string_view uri) {
  const std::string origin(kAppOrigin);
  // A prefix match alone is not enough; the character after the origin must end the URI or be '/',
  // '?' or '#'. For an origin O, O + "/index.html" and O + "?a" match, but O + "x/index.html" does
  // not.
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                     uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

bool is_link_for_system(std::string_view uri) {
  // This is a plain, case-sensitive prefix test; whether such a link may actually be opened is
  // decided by the opener scope.
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer self) {
  // Response decisions fall back to WebKit's own handling, and navigation and new-window decisions
  // go on below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* window = static_cast<GtkShellWindow*>(self);
  try {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // Only navigation actions to app URIs are allowed. A new-window action is always ignored, even
    // for an app URI, though an outside link that asked for a new window can still go to the
    // system below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The decision is ignored first, so the page itself never loads the URI whatever happens next.
    webkit_policy_decision_ignore(decision);
    GtkShell& shell = window->shell();
    if (is_link_for_system(uri) && shell.context().grants.opener_scope().allows(uri)) {
      if (Status opened = shell.open_url(uri); !opened)
        diag_line("shell: cannot open " + uri + ": " + opened.error());
    } else if (!is_app_uri(uri)) {
      // App URIs only reach this point as new-window requests, and those are refused without a log
      // line.
      diag_line("shell: navigation blocked: " + uri);
    }
  } catch (...) {
    // Exceptions must not cross back into the GLib callback, so any failure refuses the
    // navigation.
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit the decision has been made here, so its default is not applied.
  return TRUE;
}

gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  // Only alert() becomes a GTK dialog; confirm, prompt and the other dialog types return FALSE and
  // get WebKit's default handling.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  auto* window = static_cast<GtkShellWindow*>(self);
  try {
    // The extra reference keeps the script dialog alive after this handler returns. The page's
    // alert() stays blocked until the done callback closes the dialog and drops that reference.
    webkit_script_dialog_ref(dialog);
    GtkShell& shell = window->shell();
    show_message_dialog(shell.dialog_parent(window), shell.context().config.product_name,
                        webkit_script_dialog_get_message(dialog), GTK_MESSAGE_INFO, [dialog] {
                          webkit_script_dialog_close(dialog);
                          webkit_script_dialog_unref(dialog);
                        });
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                         GtkMessageType type, std::function<void()> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The control bar is 60 pixels high: centre on the screen, not on it.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // `done` is moved to the heap because it must outlive this function. The signal connection owns
  // it, and its destroy notify deletes it.
  auto* callback = new std::function<void()>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto* callback = static_cast<std::function<void()>*>(data);
        if (*callback) {
          // The callback is moved out and cleared before it runs. The destroy notify, which runs
          // when gtk_widget_destroy below drops the connection, then finds it empty, so `done`
          // runs once.
          auto run = std::move(*callback);
          *callback = nullptr;
          try {
            run();
          } catch (...) {
          }
        }
        // Any response destroys the dialog: the OK button, or closing it.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      callback,
      [](gpointer data, GClosure*) {
        auto* callback = static_cast<std::function<void()>*>(data);
        // Destroyed with its parent before an answer: still let the page go on.
        if (*callback) {
          try {
            (*callback)();
          } catch (...) {
          }
        }
        delete callback;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void connect_page_policies(GtkShellWindow& window) {
  g_signal_connect(window.view(), "decide-policy", G_CALLBACK(decide_policy), &window);
  g_signal_connect(window.view(), "script-dialog", G_CALLBACK(script_dialog), &window);
  g_signal_connect(window.view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     diag_line("shell: the web process of a page ended; reloading it");
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
}

}  // namespace vostrel::gtk_shell
