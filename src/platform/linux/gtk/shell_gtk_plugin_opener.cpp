// The link opener's commands: a URL within the opener's scope (mailto, tel,
// http, https) or the folder of a file, handed to the desktop.

#include <filesystem>

#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {

void add_opener_plugin(PluginTable& table) {
  table["plugin:opener|open_url"] = [](PluginCall& call) {
    const json* url = arg_of(call, "url", json::value_t::string);
    if (!url) return;
    const std::string text = url->get<std::string>();
    // handle_message has already checked the grant for the command itself; each URL is then
    // checked against the opener scope before it goes to the desktop.
    if (!call.shell.context().grants.opener_scope().allows(text)) {
      return call.reply->reject("Not allowed to open url " + text);
    }
    Status opened = call.shell.open_url(text);
    if (!opened) return call.reply->reject(opened.error());
    call.reply->resolve(nullptr);
  };
  table["plugin:opener|reveal_item_in_dir"] = [](PluginCall& call) {
    const json* path = arg_of(call, "path", json::value_t::string);
    if (!path) return;
    const std::filesystem::path item = path->get<std::string>();
    std::error_code ec;
    // Only absolute paths that exist are accepted; a relative path such as "a.txt" is rejected.
    if (!item.is_absolute() || !std::filesystem::exists(item, ec)) {
      return call.reply->reject("no such item: " + item.string());
    }
    // The default handler opens the parent folder's file URI: for "/home/u/a.txt" it opens
    // /home/u, and the item is not selected. A null from the conversion is reported like a missing
    // item.
    char* uri = g_filename_to_uri(item.parent_path().c_str(), nullptr, nullptr);
    if (!uri) return call.reply->reject("no such item: " + item.string());
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) {
      // The message is copied before g_clear_error frees it.
      std::string text = error ? error->message : "cannot open the folder";
      g_clear_error(&error);
      return call.reply->reject(text);
    }
    call.reply->resolve(nullptr);
  };
}

}  // namespace vostrel::gtk_shell
