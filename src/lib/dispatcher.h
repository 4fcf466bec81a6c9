#pragma once

// The one door through which the pages reach the back end: the 27 commands
// by exact name, their arguments read by camelCase key, answered as JSON.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "lib/app.h"
#include "platform/shell.h"

namespace vostrel {

// Nothing when `name` is none of the commands (the shell then rejects it
// with "Command {name} not found"); else the answer: the body's value, or a
// JSON string with the argument's or the body's error. An argument error
// rejects the request before the body runs. UI thread.
std::optional<CommandAnswer> dispatch_command(App& app, std::string_view name, const json& args);

// dispatch_command bound to `app`, as the shell's page-command handler.
CommandHandler command_handler(App& app);

// The command names, in the table's order.
std::vector<std::string> command_names();

// Whether `path` names an existing folder (links followed).
bool is_dir_valid(const std::string& path);

}  // namespace vostrel
