/*
 * Runs PulseAudio introspection queries on a Connection and turns their answers into DeviceInfo.
 * Each function takes the connection's lock and starts an operation whose callback fills an object
 * on the caller's stack and calls notify. It then waits in finish until the callback sets done or
 * the deadline passes. list_devices and device_by_name share InfoQuery, which converts each source
 * or sink entry. default_device_name reads the server info instead.
 */
#include "platform/linux/pulse/pulse_device_queries.h"

#include <utility>

namespace vostrel::pulse {
namespace {

// A null description becomes an empty optional rather than an empty string.
std::optional<std::string> text_or_none(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

DeviceInfo from_source(const pa_source_info& info) {
  DeviceInfo out;
  // A null name becomes an empty id.
  out.device = {info.name ? info.name : "", text_or_none(info.description), AudioDeviceKind::input};
  out.config = {info.sample_spec.channels, info.sample_spec.rate};
  // A source is a monitor when it belongs to a sink; PA_INVALID_INDEX means it belongs to none.
  out.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return out;
}

DeviceInfo from_sink(const pa_sink_info& info) {
  DeviceInfo out;
  out.device = {info.name ? info.name : "", text_or_none(info.description), AudioDeviceKind::output};
  out.config = {info.sample_spec.channels, info.sample_spec.rate};
  out.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
  return out;
}

// Gathers the answers of one info query (a list, or one device by name).
struct InfoQuery {
  Connection* connection;
  std::vector<DeviceInfo> items;
  bool done = false;
  bool failed = false;

  // The callback runs once per entry with eol 0, then once more with eol positive at the end or
  // negative on error. Either of those ends the query, and a negative eol also marks it failed. A
  // conversion that throws marks the query failed rather than letting the exception cross the C
  // callback. Every call notifies, so the waiter checks done again.
  template <typename Info>
  static void on_info(const Info* info, int eol, void* self, DeviceInfo (*convert)(const Info&)) {
    auto* query = static_cast<InfoQuery*>(self);
    if (eol < 0) query->failed = true;
    if (eol != 0) {
      query->done = true;
    } else if (info) {
      try {
        query->items.push_back(convert(*info));
      } catch (...) {
        query->failed = true;
      }
    }
    query->connection->notify();
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    on_info(info, eol, self, &from_source);
  }
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    on_info(info, eol, self, &from_sink);
  }
};

}  // namespace


// Every source or sink in the server's order; an error text when the query fails.
Result<std::vector<DeviceInfo>> list_devices(Connection& connection, DeviceClass which, Deadline deadline) {
  Connection::Lock lock(connection);
  InfoQuery query{&connection, {}};
  pa_operation* op =
      which == DeviceClass::source
          ? pa_context_get_source_info_list(connection.context(), &InfoQuery::on_source, &query)
          : pa_context_get_sink_info_list(connection.context(), &InfoQuery::on_sink, &query);
  // finish fails on a timeout or a broken context. If the context is still good, the deadline
  // passed and the text is NO_ANSWER.
  if (!connection.finish(op, deadline, [&] { return query.done; })) {
    return fail(connection.context_good() ? std::string(NO_ANSWER) : connection.error_text());
  }
  // The list ended with an error or a conversion threw; the items gathered so far are discarded.
  if (query.failed) return fail(connection.error_text());
  return std::move(query.items);
}

std::optional<DeviceInfo> device_by_name(Connection& connection, DeviceClass which, const std::string& name,
                                         Deadline deadline) {
  Connection::Lock lock(connection);
  InfoQuery query{&connection, {}};
  pa_operation* op =
      which == DeviceClass::source
          ? pa_context_get_source_info_by_name(connection.context(), name.c_str(), &InfoQuery::on_source,
                                               &query)
          : pa_context_get_sink_info_by_name(connection.context(), name.c_str(), &InfoQuery::on_sink, &query);
  if (!connection.finish(op, deadline, [&] { return query.done; })) return std::nullopt;
  // A name the server does not know ends the query failed or with no items. Either way the result
  // is none, the same as for a timeout.
  if (query.failed || query.items.empty()) return std::nullopt;
  return std::move(query.items.front());
}

// The server's default sink or source name; empty when it has none.
std::string default_device_name(Connection& connection, DeviceClass which, Deadline deadline) {
  struct Names {
    Connection* connection;
    DeviceClass which;
    std::string name;
    bool done = false;
  } names{&connection, which, {}};
  Connection::Lock lock(connection);
  pa_operation* op = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* names = static_cast<Names*>(self);
        const char* name = nullptr;
        if (info)
          name = names->which == DeviceClass::source ? info->default_source_name : info->default_sink_name;
        // The copy is guarded so that an allocation failure leaves the name empty and still
        // completes the query.
        try {
          if (name) names->name = name;
        } catch (...) {
        }
        names->done = true;
        names->connection->notify();
      },
      &names);
  // A timeout gives the same empty string as a server with no default.
  if (!connection.finish(op, deadline, [&] { return names.done; })) return {};
  return names.name;
}

}  // namespace vostrel::pulse
