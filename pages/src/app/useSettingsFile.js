// The settings file as the page keeps it: the values of its keys, the load
// at start-up (each stored value checked for its type before it is applied), the
// write-back after it, and what each change writes and sends. The table of
// keys in settingsFile.js drives all of it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, load } from '../api/index.js';
import { deviceName } from './recording.js';
import {
  SETTINGS,
  SETTINGS_FILE,
  WRITTEN_BACK_KEYS,
  defaultShortcuts,
  initialSettings,
  shortcutsAfterCapture,
  storedShortcuts,
  storedValue,
} from './settingsFile.js';
import { applyStoredShortcuts } from './applyShortcuts.js';

const logError = (err) => console.error(err);
const send = (cmd, args) => invoke(cmd, args).catch(logError);
// update_shortcut, resolved with null on success or with the refusal.
const updateShortcut = (action, oldShortcut, newShortcut) =>
  invoke('update_shortcut', { action, oldShortcut, newShortcut }).then(
    () => null,
    (err) => err ?? new Error('refused'),
  );

// What a change of a key sends besides its write.
const SENDS = {
  selectedMonitor: (value, { storeLoaded }) => storeLoaded && send('update_drawing_monitor', { monitorId: value }),
  selectedMic: (value, { isRecording }) => isRecording && send('update_active_mic', { micName: deviceName(value) }),
  sysAudio: (value) => send('set_desktop_muted', { muted: !value }),
  selectedSysAudio: (value, { isRecording }) =>
    isRecording && send('update_active_sys_audio', { sysAudioName: deviceName(value) }),
  micVolume: (value, { storeLoaded }) => storeLoaded && send('set_mic_volume', { volume: value / 100 }),
  sysVolume: (value, { storeLoaded }) => storeLoaded && send('set_sys_volume', { volume: value / 100 }),
  brushSize: (_value, context) => context.storeLoaded && sendAnnotationSettings(context.settings),
  strokeLifetime: (_value, context) => context.storeLoaded && sendAnnotationSettings(context.settings),
  autoFade: (_value, context) => context.storeLoaded && sendAnnotationSettings(context.settings),
};

function sendAnnotationSettings({ brushSize, strokeLifetime, autoFade }) {
  send('update_annotation_settings', { brushSize, strokeLifetime, autoFade });
}

// Keys whose watcher also runs each time a recording starts or ends.
const FOLLOWS_RECORDING = new Set(['selectedSysAudio']);

// The order in which the load reads the keys; "savePath", the two devices
// and the volumes have steps of their own (see load below).
const PLAIN_READS_BEFORE_FOLDER = ['fps', 'quality', 'resolution', 'selectedMonitor', 'sysAudio'];
const PLAIN_READS_AFTER_FOLDER = ['brushSize', 'strokeLifetime', 'autoFade'];
const DEVICES = [
  { key: 'selectedMic', list: 'mic', label: 'Stored mic ' },
  { key: 'selectedSysAudio', list: 'sysAudio', label: 'Stored sys audio ' },
];
const VOLUMES = [
  ['micVolume', 'set_mic_volume'],
  ['sysVolume', 'set_sys_volume'],
];

export function useSettingsFile({ isRecording }) {
  const [settings, setSettings] = useState(initialSettings);
  const [shortcuts, setShortcuts] = useState(defaultShortcuts);
  const [storeLoaded, setStoreLoaded] = useState(false);

  // The values as the handlers of this hook last set them; answers that
  // arrive between two renders compare against these.
  const currentRef = useRef(settings);
  const storeLoadedRef = useRef(false);
  // Keys that a failed load did not reach: the write-back right after the
  // load skips them, so the page's initial values never replace stored ones.
  const unreachedKeysRef = useRef(new Set());
  // Per device list: the list once it has arrived, whether the load has
  // passed its key, and whether the stored choice has been checked.
  const fallbackRef = useRef({
    mic: { list: null, keyPassed: false, done: false },
    sysAudio: { list: null, keyPassed: false, done: false },
  });

  const setSetting = useCallback((key, value) => {
    if (Object.is(currentRef.current[key], value)) return;
    currentRef.current = { ...currentRef.current, [key]: value };
    setSettings(currentRef.current);
  }, []);

  const persistSetting = useCallback(async (key, value) => {
    if (!storeLoadedRef.current) return;
    try {
      const store = await load(SETTINGS_FILE);
      await store.set(key, value);
      await store.save();
    } catch (err) {
      console.error('Store error:', err);
    }
  }, []);

  // Writes a captured shortcut into the stored "shortcuts", the other
  // actions' members as the file has them.
  const persistShortcut = useCallback(async (action, text, inForce) => {
    if (!storeLoadedRef.current) return;
    try {
      const store = await load(SETTINGS_FILE);
      const stored = await store.get('shortcuts');
      await store.set('shortcuts', shortcutsAfterCapture(stored, inForce, action, text));
      await store.save();
    } catch (err) {
      console.error('Store error:', err);
    }
  }, []);

  // Writes a watched setting unless this is the write-back after a load
  // that never reached its key.
  const persistWatched = useCallback(
    (key, value) => {
      if (!storeLoadedRef.current) return;
      if (unreachedKeysRef.current.delete(key)) return;
      persistSetting(key, value);
    },
    [persistSetting],
  );

  // A stored device that is not in its list falls back to "Default", once
  // both the list has arrived and the load has passed the device's key.
  const checkDevice = useCallback(
    (device) => {
      const state = fallbackRef.current[device.list];
      if (state.done || state.list === null || !state.keyPassed) return;
      state.done = true;
      const chosen = currentRef.current[device.key];
      if (chosen !== 'Default' && !state.list.includes(chosen)) {
        setSetting(device.key, 'Default');
        console.warn(`${device.label}"${chosen}" not found — falling back to system default.`);
      }
    },
    [setSetting],
  );

  const deviceListArrived = useCallback(
    (list, names) => {
      fallbackRef.current[list].list = names;
      checkDevice(DEVICES.find((device) => device.list === list));
    },
    [checkDevice],
  );

  // desktopMuteEffect: the page's very first command.
  useEffect(() => {
    send('set_desktop_muted', { muted: !settings.sysAudio });
  }, [settings.sysAudio]);

  // settingsPersistEffects: each key whose value changed (every key when
  // the page mounts and when the load ends) is written and sends what
  // follows from it, in the order of the table.
  const seenRef = useRef(null);
  useEffect(() => {
    const before = seenRef.current;
    seenRef.current = { settings, storeLoaded, isRecording };
    const context = { settings, storeLoaded, isRecording };
    for (const { key } of SETTINGS) {
      const changed =
        before === null ||
        before.storeLoaded !== storeLoaded ||
        !Object.is(before.settings[key], settings[key]) ||
        (FOLLOWS_RECORDING.has(key) && before.isRecording !== isRecording);
      if (!changed) continue;
      persistWatched(key, settings[key]);
      SENDS[key]?.(settings[key], context);
    }
  }, [settings, storeLoaded, isRecording, persistWatched]);

  // The start-up load: reads the file key by key, applies each stored value
  // that passes its check, then lets the watchers write back every key.
  const loadSettings = useCallback(() => {
    const unreached = new Set(WRITTEN_BACK_KEYS);

    const run = async () => {
      const store = await load(SETTINGS_FILE);
      const read = async (key) => {
        const value = storedValue(key, await store.get(key));
        unreached.delete(key);
        return value;
      };
      const readAndApply = async (key) => {
        const value = await read(key);
        if (value !== undefined) setSetting(key, value);
        return value;
      };

      for (const key of PLAIN_READS_BEFORE_FOLDER) await readAndApply(key);

      const defaultFolder = await invoke('get_default_video_dir');
      const storedPath = storedValue('savePath', await store.get('savePath'));
      if (storedPath !== undefined) {
        const valid = await invoke('is_dir_valid', { path: storedPath });
        setSetting('savePath', valid === true ? storedPath : defaultFolder);
      } else {
        setSetting('savePath', defaultFolder);
      }
      unreached.delete('savePath');

      for (const key of PLAIN_READS_AFTER_FOLDER) await readAndApply(key);

      for (const device of DEVICES) {
        await readAndApply(device.key);
        fallbackRef.current[device.list].keyPassed = true;
        checkDevice(device);
      }

      for (const [key, cmd] of VOLUMES) {
        const value = await readAndApply(key);
        if (value !== undefined) send(cmd, { volume: value / 100 });
      }

      // The stored set is shown at once and then put in force move by move;
      // the page then shows what the back end holds. "shortcuts" is not
      // written here: the file keeps what the capture wrote.
      const stored = storedShortcuts(await store.get('shortcuts'));
      setShortcuts((current) => ({ ...current, ...stored }));
      const { inForce, problems } = await applyStoredShortcuts(stored, updateShortcut);
      setShortcuts(inForce);
      if (problems.length > 0) console.error('Stored shortcuts applied in part:', problems.join('; '));
    };

    run()
      .catch((err) => console.error('Store init error:', err))
      .finally(() => {
        unreachedKeysRef.current = unreached;
        storeLoadedRef.current = true;
        setStoreLoaded(true);
      });
  }, [setSetting, checkDevice]);

  return {
    settings,
    setSetting,
    shortcuts,
    setShortcuts,
    storeLoaded,
    persistSetting,
    persistShortcut,
    loadSettings,
    deviceListArrived,
  };
}
