// A stand-in for the shell's script-message handler
// (window.webkit.messageHandlers.vostrel): it logs every command, answers
// the shell's event, store and dialog commands itself, and answers the
// program's commands from scripted answers. It is self-contained so that
// Playwright can inject it into a page as an init script.
export function installFakeBridge(options = {}) {
  const win = globalThis;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const defaults = {
    check_audio_devices: { has_mic: true, has_speakers: true },
    get_microphones: [],
    get_output_devices: [],
    get_monitors: [],
    get_default_video_dir: '/home/user/Videos/Vostrel',
    is_dir_valid: true,
    get_annotation_settings: { brush_size: 3, stroke_lifetime: 5, auto_fade: true },
    start_recording: '/home/user/Videos/Vostrel/Vostrel_1700000000.mp4',
    close_drawing_overlay: 'Overlay closed',
    set_window_size: 'Size updated',
    set_drawing_mode: 'Drawing mode updated',
    hide_main_window: 'Window hidden',
    update_drawing_monitor: 'Monitor updated',
    clear_drawing: 'Cleared',
  };
  const programCommands = [
    'start_recording', 'stop_recording', 'get_monitors', 'get_microphones',
    'get_output_devices', 'check_audio_devices', 'update_active_mic',
    'update_active_sys_audio', 'toggle_window', 'hide_main_window',
    'set_window_size', 'get_default_video_dir', 'is_dir_valid',
    'set_drawing_mode', 'update_drawing_monitor', 'clear_drawing',
    'set_stroke_color', 'close_drawing_overlay', 'get_annotation_settings',
    'update_annotation_settings', 'set_mic_muted', 'set_desktop_muted',
    'set_mic_volume', 'set_sys_volume', 'update_shortcut', 'reset_shortcuts', 'set_shortcut_capture',
  ];

  // A scripted answer: a value, { reject: text }, or (in-process) a function
  // of the arguments returning either.
  const answers = new Map(Object.entries(options.answers || {}));
  const held = new Map();
  const files = new Map(Object.entries(clone(options.files || {})));
  const stores = new Map();
  let nextId = 1;

  const fake = {
    log: [],
    files,
    saves: 0,
    listening: new Map(),
    answer(cmd, value) {
      answers.set(cmd, value);
      return fake;
    },
    forget(cmd) {
      answers.delete(cmd);
      return fake;
    },
    // Holds every later call of cmd until it is settled by hand.
    hold(cmd) {
      if (!held.has(cmd)) held.set(cmd, []);
      return fake;
    },
    pending(cmd) {
      return held.get(cmd) || [];
    },
    release(cmd) {
      const queue = held.get(cmd) || [];
      held.delete(cmd);
      for (const call of queue) call.settle();
    },
    commands() {
      return fake.log.map((entry) => entry.cmd);
    },
    calls(cmd) {
      return fake.log.filter((entry) => entry.cmd === cmd).map((entry) => entry.args);
    },
    // What the back end does when it emits: run the page's event entry.
    deliver(name, payload = null) {
      if (typeof win.__vostrelEvent === 'function') win.__vostrelEvent(name, clone(payload));
    },
    postMessage(message) {
      const { cmd, args } = clone(message);
      fake.log.push({ cmd, args });
      return new Promise((resolve, reject) => {
        const settle = (override) => {
          try {
            const value = answerFor(cmd, args || {}, override);
            Promise.resolve(value).then((result) => {
              if (result && typeof result === 'object' && 'reject' in result && Object.keys(result).length === 1) {
                reject(new Error(String(result.reject)));
              } else {
                resolve(clone(result === undefined ? null : result));
              }
            }, (err) => reject(err instanceof Error ? err : new Error(String(err))));
          } catch (err) {
            reject(err instanceof Error ? err : new Error(String(err)));
          }
        };
        const queue = held.get(cmd);
        if (queue) {
          queue.push({
            args,
            settle: () => settle(),
            resolve: (value) => settle({ value }),
            reject: (text) => settle({ value: { reject: text } }),
          });
        } else {
          settle();
        }
      });
    },
  };

  function storeOf(rid) {
    const store = stores.get(rid);
    if (!store) throw new Error('unknown store ' + rid);
    return store;
  }

  function answerFor(cmd, args, override) {
    if (override) return override.value;
    if (answers.has(cmd)) {
      const scripted = answers.get(cmd);
      return typeof scripted === 'function' ? scripted(args, fake) : clone(scripted);
    }
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = nextId++;
        fake.listening.set(id, args.event);
        return id;
      }
      case 'plugin:event|unlisten':
        fake.listening.delete(args.id);
        return null;
      case 'plugin:event|emit':
        Promise.resolve().then(() => fake.deliver(args.event, args.payload));
        return null;
      case 'plugin:store|load': {
        for (const [rid, store] of stores) if (store.path === args.path) return rid;
        const rid = nextId++;
        stores.set(rid, { path: args.path, data: clone(files.get(args.path) || {}) });
        return rid;
      }
      case 'plugin:store|get': {
        const store = storeOf(args.rid);
        const exists = Object.prototype.hasOwnProperty.call(store.data, args.key);
        return [exists ? store.data[args.key] : null, exists];
      }
      case 'plugin:store|set':
        storeOf(args.rid).data[args.key] = clone(args.value);
        return null;
      case 'plugin:store|save': {
        const store = storeOf(args.rid);
        files.set(store.path, clone(store.data));
        fake.saves += 1;
        return null;
      }
      case 'plugin:dialog|open':
        return null;
      default:
        if (Object.prototype.hasOwnProperty.call(defaults, cmd)) return clone(defaults[cmd]);
        if (programCommands.includes(cmd)) return null;
        return { reject: 'Command ' + cmd + ' not found' };
    }
  }

  win.webkit = { messageHandlers: { vostrel: fake } };
  win.__fakeBridge = fake;
  return fake;
}
