// The settings store of the shell: one JSON file per path in the
// application's data folder, one store object per path.
import { invoke } from './bridge.js';

class Store {
  constructor(rid, path) {
    this.rid = rid;
    this.path = path;
  }

  // The value of a key, or undefined when the key is absent.
  async get(key) {
    const answer = await invoke('plugin:store|get', { rid: this.rid, key });
    if (!Array.isArray(answer)) return undefined;
    const [value, exists] = answer;
    return exists ? value : undefined;
  }

  async set(key, value) {
    await invoke('plugin:store|set', { rid: this.rid, key, value });
  }

  async save() {
    await invoke('plugin:store|save', { rid: this.rid });
  }
}

const stores = new Map();

// Loads the store of a path; every call for the same path gives the same
// object, so all writes land in one store. A failed load is not kept.
export function load(path) {
  let pending = stores.get(path);
  if (!pending) {
    pending = invoke('plugin:store|load', { path }).then((rid) => new Store(rid, path));
    stores.set(path, pending);
    pending.catch(() => {
      if (stores.get(path) === pending) stores.delete(path);
    });
  }
  return pending;
}

// Forgets the loaded stores (the page's copy only); for tests.
export function forgetStores() {
  stores.clear();
}
