// The folder-dialog plugin: GtkFileChooserNative, shown without blocking;
// the page's call is answered from the dialog's "response".

#include <filesystem>

#include "common/invalid_args.h"
#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {
namespace {

// This is the state handed to on_response; its ReplyPtr copy keeps the page's call open while the
// chooser is shown.
struct ChooserCall {
  ReplyPtr reply;
  bool multiple = false;
};

// It runs once per dialog and frees both the call and the reference that
// gtk_file_chooser_native_new returned.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  try {
    // In single mode, an accept with no local filename also leaves null; in multiple mode an
    // accept always gives an array, possibly [].
    json answer;  // null: cancelled or dismissed
    if (response == GTK_RESPONSE_ACCEPT) {
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (call->multiple) {
        answer = json::array();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        // These are local filenames; each one is copied into the array before the list and its
        // strings are freed.
        for (GSList* it = names; it; it = it->next) answer.push_back(static_cast<const char*>(it->data));
        g_slist_free_full(names, g_free);
      } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
        answer = name;
        g_free(name);
      }
    }
    call->reply->resolve(answer);
  } catch (...) {
    call->reply->reject("the dialog failed");
  }
  delete call;
  // Once this last reference goes, the native dialog lives only from show until its response.
  g_object_unref(dialog);
}

void show_chooser(PluginCall& call, GtkFileChooserAction action) {
  // A missing options becomes {}, and a present non-object is rejected.
  const json options = call.args.value("options", json::object());
  if (!options.is_object()) return call.reply->reject(invalid_args_text(call.command, "options"));
  const bool directory = options.value("directory", false) == true;
  // "multiple" applies only to open, and "directory" turns open into folder selection; save
  // ignores both.
  const bool multiple = options.value("multiple", false) == true && action == GTK_FILE_CHOOSER_ACTION_OPEN;
  if (directory && action == GTK_FILE_CHOOSER_ACTION_OPEN) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                      : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Select Folder"
                      : action == GTK_FILE_CHOOSER_ACTION_SAVE          ? "Save File"
                                                                        : "Open File";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), call.shell.dialog_parent(call.window.get()), action,
                                  action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Select", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    const std::filesystem::path path = options["defaultPath"].get<std::string>();
    std::error_code ec;
    // An existing folder becomes the start folder. For save, a file path such as
    // "/home/u/notes.txt" starts in /home/u with the name notes.txt. For open, only its existing
    // parent folder is used.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
  }
  // pending holds its own copy of the reply, so the PageReply is not dropped, and the call not
  // rejected, when the caller's copy goes away after this returns.
  auto* pending = new ChooserCall{call.reply, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  // The call returns without an answer; the page waits until on_response resolves it.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void add_dialog_plugin(PluginTable& table) {
  table["plugin:dialog|open"] = [](PluginCall& call) { show_chooser(call, GTK_FILE_CHOOSER_ACTION_OPEN); };
  table["plugin:dialog|save"] = [](PluginCall& call) { show_chooser(call, GTK_FILE_CHOOSER_ACTION_SAVE); };
  table["plugin:dialog|message"] = [](PluginCall& call) {
    const json* message = arg_of(call, "message", json::value_t::string);
    if (!message) return;
    // A title that is not a string falls back to the product name.
    const std::string title = call.args.value("title", json()).is_string()
                                  ? call.args["title"].get<std::string>()
                                  : call.shell.context().config.product_name;
    // The copy held in `done` keeps the call open until the dialog is answered or destroyed with
    // its parent; in both cases the page gets null.
    ReplyPtr reply = call.reply;
    show_message_dialog(call.shell.dialog_parent(call.window.get()), title, message->get<std::string>(),
                        GTK_MESSAGE_INFO, [reply] { reply->resolve(nullptr); });
  };
}

}  // namespace vostrel::gtk_shell
