// The settings-store plugin's commands; one store object per file.

#include <limits>

#include "platform/linux/gtk/shell_gtk_internal.h"

namespace vostrel::gtk_shell {
namespace {

using vt = json::value_t;

// The store named by the call's "rid", or nothing (already rejected).
SettingsStore* store_of(PluginCall& call) {
  const json* rid = arg_of(call, "rid", vt::number_unsigned);
  if (!rid) return nullptr;
  SettingsStore* store = nullptr;
  // arg_of takes any number, so this keeps only unsigned values that fit 32 bits. For example, 3
  // looks up store 3, while -1, 2.5 or 5000000000 are rejected as "no store with the id …".
  if (rid->is_number_unsigned() && rid->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    store = call.shell.stores().find(rid->get<uint32_t>());
  }
  if (!store) call.reply->reject("no store with the id " + rid->dump());
  return store;
}

template <typename Body>
PluginCommand with_store(Body body) {
  return [body](PluginCall& call) {
    if (SettingsStore* store = store_of(call)) body(call, *store);
  };
}

}  // namespace

void add_store_plugin(PluginTable& table) {
  table["plugin:store|load"] = [](PluginCall& call) {
    const json* path = arg_of(call, "path", vt::string);
    if (!path) return;
    auto id = call.shell.stores().load(path->get<std::string>());
    if (!id) return call.reply->reject(id.error());
    // The answer is the id that the page sends back as "rid" in later calls.
    call.reply->resolve(*id);
  };
  table["plugin:store|get"] = with_store([](PluginCall& call, SettingsStore& store) {
    const json* key = arg_of(call, "key", vt::string);
    if (!key) return;
    auto value = store.get(key->get<std::string>());
    // The answer is a [value, found] pair, so a stored null, [null,true], can be told from a
    // missing key, [null,false].
    call.reply->resolve(json::array({value ? *value : json(), value.has_value()}));
  });
  table["plugin:store|set"] = with_store([](PluginCall& call, SettingsStore& store) {
    const json* key = arg_of(call, "key", vt::string);
    if (!key) return;
    // By reference: the store checks the value's depth before it copies it.
    static const json absent;
    // A missing "value" is passed as a null json; it is static so that the reference stays valid
    // during set.
    auto value = call.args.find("value");
    Status stored = store.set(key->get<std::string>(), value != call.args.end() ? *value : absent);
    if (!stored) return call.reply->reject(stored.error());
    call.reply->resolve(nullptr);
  });
  table["plugin:store|has"] = with_store([](PluginCall& call, SettingsStore& store) {
    if (const json* key = arg_of(call, "key", vt::string))
      call.reply->resolve(store.has(key->get<std::string>()));
  });
  table["plugin:store|delete"] = with_store([](PluginCall& call, SettingsStore& store) {
    if (const json* key = arg_of(call, "key", vt::string))
      call.reply->resolve(store.remove(key->get<std::string>()));
  });
  // clear and reset share this one handler, and both empty the whole store.
  auto clear = with_store([](PluginCall& call, SettingsStore& store) {
    store.clear();
    call.reply->resolve(nullptr);
  });
  table["plugin:store|clear"] = clear;
  table["plugin:store|reset"] = clear;
  table["plugin:store|keys"] = with_store([](PluginCall& call, SettingsStore& store) {
    json keys = json::array();
    // Keys come in the order items() gives them; values and entries below use the same walk.
    for (const auto& [key, value] : store.data().items()) keys.push_back(key);
    call.reply->resolve(keys);
  });
  table["plugin:store|values"] = with_store([](PluginCall& call, SettingsStore& store) {
    json values = json::array();
    for (const auto& [key, value] : store.data().items()) values.push_back(json(value));
    call.reply->resolve(values);
  });
  table["plugin:store|entries"] = with_store([](PluginCall& call, SettingsStore& store) {
    json entries = json::array();
    for (const auto& [key, value] : store.data().items()) entries.push_back(json::array({key, json(value)}));
    call.reply->resolve(entries);
  });
  table["plugin:store|length"] =
      with_store([](PluginCall& call, SettingsStore& store) { call.reply->resolve(store.data().size()); });
  table["plugin:store|reload"] = with_store([](PluginCall& call, SettingsStore& store) {
    // The page is answered null once the store has been read again.
    store.load();
    call.reply->resolve(nullptr);
  });
  // Saves that follow each other within a moment are one write; each call
  // is answered with that write's outcome.
  table["plugin:store|save"] = [](PluginCall& call) {
    const json* rid = arg_of(call, "rid", vt::number_unsigned);
    // store_of reads rid again and checks its range, so the uint32 read below is within range once
    // it succeeds.
    if (!rid || !store_of(call)) return;
    // The reply copy lives in the callback until the write is done, and each call gets that
    // write's outcome.
    call.shell.stores().save_soon(rid->get<uint32_t>(), [reply = call.reply](const Status& saved) {
      if (saved) {
        reply->resolve(nullptr);
      } else {
        reply->reject(saved.error());
      }
    });
  };
}

}  // namespace vostrel::gtk_shell
