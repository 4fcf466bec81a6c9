// The page → back end half of the script bridge: one script-message handler
// with reply per web view; commands are answered only for the app's own
// documents, plugin commands only within the calling window's grants.

#include "common/diagnostics.h"
#include "common/invalid_args.h"
#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {

// The constructor takes its own references on the reply and the JavaScript context, so a PageReply
// can outlive the signal handler that made it; the destructor gives both back.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  // If neither resolve nor reject ran before the last ReplyPtr copy went away, the page still gets
  // an error, so its call never stays pending; a plugin that returns without answering ends up
  // here.
  if (!answered_) webkit_script_message_reply_return_error_message(reply_, "the command was not answered");
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PageReply::resolve(const json& value) {
  // Only the first answer counts and later ones are dropped, because a script-message reply can be
  // returned only once.
  if (answered_) return;
  answered_ = true;
  // The value crosses as text: it is dumped to JSON and parsed again in the page's context.
  // answered_ is already set, so if that parse fails, the page gets the error below and nothing
  // else.
  const std::string text = dump_json(value);
  JSCValue* result = jsc_value_new_from_json(context_, text.c_str());
  if (!result) {
    webkit_script_message_reply_return_error_message(reply_, "the answer is not valid JSON");
    return;
  }
  webkit_script_message_reply_return_value(reply_, result);
  g_object_unref(result);
}

void PageReply::reject(std::string_view text) {
  if (answered_) return;
  answered_ = true;
  // The text is copied because a string_view need not end in a NUL and the C call takes a char*.
  const std::string message(text);
  webkit_script_message_reply_return_error_message(reply_, message.c_str());
}

void PageReply::answer(const CommandAnswer& answer) {
  if (answer.ok()) {
    resolve(answer.value());
  } else if (answer.error().is_string()) {
    reject(answer.error().get<std::string>());
  } else {
    reject(dump_json(answer.error()));
  }
}

const json* arg_of(PluginCall& call, std::string_view key, json::value_t type, bool optional) {
  auto it = call.args.find(std::string(key));
  // A missing key and a null one are treated alike; for an optional key nothing is sent and null
  // comes back, so the caller goes on without it.
  if (it == call.args.end() || it->is_null()) {
    if (optional) return nullptr;
    call.reply->reject(invalid_args_text(
        call.command, key, "command " + call.command + " missing required key " + std::string(key)));
    return nullptr;
  }
  // When a number type is asked for, any JSON number matches, so callers that need a narrower kind
  // check it themselves (store_of and int32_arg do).
  const bool number = type == json::value_t::number_float || type == json::value_t::number_integer ||
                      type == json::value_t::number_unsigned;
  const bool matches = number ? it->is_number() : it->type() == type;
  if (!matches) {
    call.reply->reject(invalid_args_text(call.command, key, std::string("invalid type: ") + it->type_name()));
    return nullptr;
  }
  // The pointer points into call.args and is valid only while the args that PluginCall refers to
  // are.
  return &*it;
}

void GtkShell::handle_message(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The reply is shared so a plugin can keep it after this call returns, as the dialogs do; the
  // page is answered when the last copy resolves, rejects or is dropped.
  auto answer = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  const std::string origin = window.document_origin();
  // Checked before the message is even parsed: pages of any other origin get no command, plugin
  // commands included.
  if (origin != kAppOrigin) {
    answer->reject("Commands are answered only for the application's own pages");
    return;
  }
  char* text = jsc_value_to_json(message, 0);
  // jsc_value_to_json can return null, and parsing with exceptions off yields a discarded value
  // for bad text; both fail the shape check below.
  json request = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
      !request["cmd"].is_string()) {
    answer->reject("invalid command message: expected {cmd, args}");
    return;
  }
  const std::string command = request["cmd"].get<std::string>();
  // A missing args or an explicit null becomes {}, and any other non-object such as 5 is rejected.
  json args = request.value("args", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    answer->reject("invalid command message: args must be an object");
    return;
  }

  if (command.starts_with(kPluginCommandPrefix)) {
    if (!context_.grants.allows(command, window.label(), origin)) {
      answer->reject("Command " + command + " not allowed by the window's grants");
      return;
    }
    auto plugin = plugins_.find(command);
    if (plugin == plugins_.end()) {
      answer->reject("Command " + command + " not found");
      return;
    }
    // The window is passed as a shared_ptr, so it stays alive while a plugin holds on to the call.
    PluginCall call{*this, window.shared_from_this(), command, args, answer};
    plugin->second(call);
    return;
  }

  std::optional<CommandAnswer> result;
  // With no hook, or a hook that returns nothing, the command counts as not found.
  if (hooks_.commands) result = hooks_.commands(command, args);
  if (!result) {
    answer->reject("Command " + command + " not found");
    return;
  }
  answer->answer(*result);
}

}  // namespace vostrel::gtk_shell
