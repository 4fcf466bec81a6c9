/* Loads a page in a WebKitGTK view (600 x 540), runs a script at document
 * start, then for each pair of arguments runs the action script, waits and
 * writes a snapshot of the view over a dark backdrop to the PNG path.
 *
 *   webkit-shot URL INIT_SCRIPT_FILE [ACTION PNG_PATH]...
 *
 * A development tool for looking at the pages in the engine the program
 * uses; built and run by webkit-screenshots.js. */
#include <cairo.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

/* WIDTH and HEIGHT size both the view and every PNG. SETTLE_MS is the wait after the load and
   after each action before the snapshot. */
enum { WIDTH = 600, HEIGHT = 540, SETTLE_MS = 900 };

/* State shared by the callback chain: steps points at the ACTION/PNG pairs in argv, next indexes
   the current action, and status becomes the exit code, set to 1 by any failed snapshot or write. */
typedef struct {
  WebKitWebView *view;
  char **steps;
  int count;
  int next;
  int status;
} Shots;

static void run_step(Shots *shots);

static void on_snapshot(GObject *source, GAsyncResult *result, gpointer data) {
  Shots *shots = data;
  GError *error = NULL;
  cairo_surface_t *page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  /* The path is the argument after the current action; next still points at that action because it
     advances only below. */
  const char *path = shots->steps[shots->next + 1];
  if (page == NULL) {
    fprintf(stderr, "snapshot %s failed: %s\n", path, error ? error->message : "unknown");
    g_clear_error(&error);
    shots->status = 1;
  } else {
    cairo_surface_t *out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, WIDTH, HEIGHT);
    cairo_t *cr = cairo_create(out);
    /* The backdrop is painted first and the page, snapshotted with a transparent background, over
       it, so empty parts of the page show this colour. */
    cairo_set_source_rgb(cr, 0x3b / 255.0, 0x40 / 255.0, 0x48 / 255.0);
    cairo_paint(cr);
    cairo_set_source_surface(cr, page, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    if (cairo_surface_write_to_png(out, path) != CAIRO_STATUS_SUCCESS) shots->status = 1;
    else printf("%s\n", path);
    cairo_surface_destroy(out);
    cairo_surface_destroy(page);
  }
  /* The next step starts only here, after this snapshot is done, successful or not, so the steps
     run strictly one after another. */
  shots->next += 2;
  run_step(shots);
}

static gboolean take_snapshot(gpointer data) {
  Shots *shots = data;
  webkit_web_view_get_snapshot(shots->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, NULL, on_snapshot, shots);
  return G_SOURCE_REMOVE;
}

static void run_step(Shots *shots) {
  /* Quits once no complete pair remains, so a trailing action without a PNG path never runs. With
     no pairs, the program quits right after the load. */
  if (shots->next + 1 >= shots->count) {
    gtk_main_quit();
    return;
  }
  /* The result is not awaited; the SETTLE_MS timer gives the action's effects time to show before
     the snapshot. */
  webkit_web_view_evaluate_javascript(shots->view, shots->steps[shots->next], -1, NULL, NULL, NULL, NULL, NULL);
  g_timeout_add(SETTLE_MS, take_snapshot, shots);
}

static gboolean start_steps(gpointer data) {
  run_step(data);
  return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  /* The steps start SETTLE_MS after the page reports its load finished. */
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(SETTLE_MS, start_steps, data);
}

static gboolean on_dialog(WebKitWebView *view, WebKitScriptDialog *dialog, gpointer data) {
  (void)view;
  (void)data;
  printf("dialog: %s\n", webkit_script_dialog_get_message(dialog));
  /* Returning TRUE marks the dialog as handled, so a page's alerts are printed and do not block
     the offscreen run. */
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s URL INIT_SCRIPT_FILE [ACTION PNG]...\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  gchar *init = NULL;
  if (!g_file_get_contents(argv[2], &init, NULL, NULL)) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *script =
      webkit_user_script_new(init, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(init);

  GtkWidget *window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_widget_set_size_request(view, WIDTH, HEIGHT);
  gtk_container_add(GTK_CONTAINER(window), view);

  /* shots lives on main's stack until gtk_main returns, so it outlasts every callback that
     receives it. */
  Shots shots = {WEBKIT_WEB_VIEW(view), argv + 3, argc - 3, 0, 0};
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shots);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_dialog), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return shots.status;
}
