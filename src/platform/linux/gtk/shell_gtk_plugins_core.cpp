// The shell's own commands: the event bridge (listen, unlisten, emit,
// emit_to), the application's identity, and the calling window's queries and
// granted operations.

#include <cmath>
#include <limits>

#include "common/invalid_args.h"
#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {
namespace {

using vt = json::value_t;

// reply_status answers null on success and the error text on failure.
void reply_status(PluginCall& call, const Status& status) {
  if (status) {
    call.reply->resolve(nullptr);
  } else {
    call.reply->reject(status.error());
  }
}

const json* int32_arg(PluginCall& call, std::string_view key) {
  // arg_of accepts any number here. Reading it as a double lets fractional and out-of-range values
  // be caught before any conversion: 10.0 passes, while 10.5, NaN and 3e9 are rejected.
  const json* value = arg_of(call, key, vt::number_integer);
  if (!value) return nullptr;
  double number = value->get<double>();
  if (!std::isfinite(number) || number != std::floor(number) ||
      number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    call.reply->reject(invalid_args_text(call.command, key, "expected a 32-bit integer"));
    return nullptr;
  }
  return value;
}

}  // namespace

void add_core_plugins(PluginTable& table) {
  // The pages keep their listeners themselves; the shell hands out the ids.
  table["plugin:event|listen"] = [](PluginCall& call) {
    if (!arg_of(call, "event", vt::string)) return;
    // Only the event name is checked; the answer is the next value of the shell's counter, which
    // starts at 1, and the shell itself records no listener.
    call.reply->resolve(call.shell.next_listener_id());
  };
  table["plugin:event|unlisten"] = [](PluginCall& call) {
    if (!arg_of(call, "event", vt::string)) return;
    call.reply->resolve(nullptr);
  };
  table["plugin:event|emit"] = [](PluginCall& call) {
    const json* event = arg_of(call, "event", vt::string);
    if (!event) return;
    // A missing payload is sent as null.
    const json payload = call.args.value("payload", json());
    // The event goes to every page, the caller's included, and then to the hook.
    call.shell.deliver_event(event->get<std::string>(), payload);
    if (call.shell.hooks().on_page_event)
      call.shell.hooks().on_page_event(event->get<std::string>(), payload);
    call.reply->resolve(nullptr);
  };
  table["plugin:event|emit_to"] = [](PluginCall& call) {
    const json* target = arg_of(call, "target", vt::string);
    const json* event = target ? arg_of(call, "event", vt::string) : nullptr;
    if (!event) return;
    const json payload = call.args.value("payload", json());
    // With an empty target no page gets the event, but the hook still runs and the call is
    // answered null.
    if (!target->get<std::string>().empty()) {
      call.shell.deliver_event(event->get<std::string>(), payload, target->get<std::string>());
    }
    if (call.shell.hooks().on_page_event)
      call.shell.hooks().on_page_event(event->get<std::string>(), payload);
    call.reply->resolve(nullptr);
  };

  table["plugin:app|name"] = [](PluginCall& call) {
    call.reply->resolve(call.shell.context().package_info.name);
  };
  table["plugin:app|version"] = [](PluginCall& call) {
    call.reply->resolve(call.shell.context().config.version);
  };
  table["plugin:app|identifier"] = [](PluginCall& call) {
    call.reply->resolve(call.shell.context().config.identifier);
  };

  table["plugin:window|label"] = [](PluginCall& call) { call.reply->resolve(call.window->label()); };
  table["plugin:window|is_visible"] = [](PluginCall& call) {
    call.reply->resolve(call.window->is_visible());
  };
  table["plugin:window|current_monitor"] = [](PluginCall& call) {
    auto display = call.window->current_display();
    if (!display) return call.reply->reject(display.error());
    // The answer is null when the window has no current display; it is rejected only when the
    // query fails.
    if (!*display) return call.reply->resolve(nullptr);
    const CurrentDisplay& d = **display;
    call.reply->resolve(json{
        {"x", d.x}, {"y", d.y}, {"width", d.width}, {"height", d.height}, {"scale_factor", d.scale_factor}});
  };
  table["plugin:window|scale_factor"] = [](PluginCall& call) {
    auto display = call.window->current_display();
    // Both an error and a missing display give 1.0, so this command never rejects.
    call.reply->resolve(display && *display ? (*display)->scale_factor : 1.0);
  };
  table["plugin:window|show"] = [](PluginCall& call) { reply_status(call, call.window->show()); };
  table["plugin:window|hide"] = [](PluginCall& call) { reply_status(call, call.window->hide()); };
  table["plugin:window|set_focus"] = [](PluginCall& call) { reply_status(call, call.window->focus()); };
  table["plugin:window|set_always_on_top"] = [](PluginCall& call) {
    if (const json* on_top = arg_of(call, "value", vt::boolean)) {
      reply_status(call, call.window->set_always_on_top(on_top->get<bool>()));
    }
  };
  table["plugin:window|set_position"] = [](PluginCall& call) {
    const json* x = int32_arg(call, "x");
    // y is read only when x passed, so a call gets at most one rejection.
    const json* y = x ? int32_arg(call, "y") : nullptr;
    if (y) reply_status(call, call.window->set_position(x->get<int32_t>(), y->get<int32_t>()));
  };
  table["plugin:window|set_size"] = [](PluginCall& call) {
    const json* width = int32_arg(call, "width");
    const json* height = width ? int32_arg(call, "height") : nullptr;
    if (!height) return;
    // The size is checked as doubles before width and height are read as unsigned 32-bit values.
    if (!valid_window_size(width->get<double>(), height->get<double>()))
      return call.reply->reject("invalid window size");
    reply_status(call, call.window->set_size(width->get<uint32_t>(), height->get<uint32_t>()));
  };
}

}  // namespace vostrel::gtk_shell
