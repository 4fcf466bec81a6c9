// The control bar's root component: it owns every piece of the page's state,
// loads and writes "settings.json", and sends what follows from each change.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen, load, open } from './api/index.js';
import Toolbar from './Toolbar.jsx';
import SettingsPanel from './SettingsPanel.jsx';
import { deviceName, formatTime, startRecordingArgs } from './app/recording.js';
import { shortcutFromKey } from './app/shortcuts.js';
import {
  SETTINGS_FILE,
  SHORTCUT_ACTIONS,
  WRITTEN_BACK_KEYS,
  defaultShortcuts,
  isNotEmpty,
  isPresent,
  isStoredDevice,
  storedFps,
  storedShortcuts,
} from './app/settingsFile.js';

const SHORTCUT_CONFLICT_MS = 1500;
const RESIZE_DELAY_MS = 10;
const CLOSED_RESIZE_DELAY_MS = 300;
const BAR_WIDTH = 600;
const BAR_HEIGHT = 60;
const PANEL_EXTRA_HEIGHT = 70;
const PANEL_FALLBACK_HEIGHT = 480;

const logError = (err) => console.error(err);
const errorText = (err) => (err instanceof Error ? err.message : String(err));

export default function App() {
  const [showSettings, setShowSettings] = useState(false);
  const [isDrawingMode, setIsDrawingMode] = useState(false);
  const [strokeColor, setStrokeColor] = useState('#ff4757');
  const [showColorPicker, setShowColorPicker] = useState(false);
  const [isMicOn, setIsMicOn] = useState(true);
  const [hasMic, setHasMic] = useState(true);
  const [isRecording, setIsRecording] = useState(false);
  const [isProcessing, setIsProcessing] = useState(false);
  const [audioDevicesReady, setAudioDevicesReady] = useState(false);
  const [recordingSeconds, setRecordingSeconds] = useState(0);
  const [fps, setFps] = useState('30');
  const [quality, setQuality] = useState('High');
  const [resolution, setResolution] = useState('Native');
  const [sysAudio, setSysAudio] = useState(true);
  const [settingsTab, setSettingsTab] = useState('video');
  const [microphones, setMicrophones] = useState([]);
  const [selectedMic, setSelectedMic] = useState('Default');
  const [sysAudioDevices, setSysAudioDevices] = useState([]);
  const [selectedSysAudio, setSelectedSysAudio] = useState('Default');
  const [micVolume, setMicVolume] = useState(100);
  const [sysVolume, setSysVolume] = useState(100);
  const [monitors, setMonitors] = useState([]);
  const [selectedMonitor, setSelectedMonitor] = useState(null);
  const [savePath, setSavePath] = useState('');
  const [storeLoaded, setStoreLoaded] = useState(false);
  const [brushSize, setBrushSize] = useState(3);
  const [strokeLifetime, setStrokeLifetime] = useState(5);
  const [autoFade, setAutoFade] = useState(true);
  const [toolbarShortcut, setToolbarShortcut] = useState(defaultShortcuts.toolbar);
  const [drawShortcut, setDrawShortcut] = useState(defaultShortcuts.draw);
  const [eraseShortcut, setEraseShortcut] = useState(defaultShortcuts.erase);
  const [listeningFor, setListeningFor] = useState(null);
  const [shortcutConflict, setShortcutConflict] = useState(null);

  const panelRef = useRef(null);

  // Values that handlers registered once, or answers arriving later, must
  // read as they are now rather than as they were when the handler was made.
  const storeLoadedRef = useRef(false);
  const selectedMonitorRef = useRef(selectedMonitor);
  const isDrawingModeRef = useRef(isDrawingMode);
  const selectedMicRef = useRef(selectedMic);
  const selectedSysAudioRef = useRef(selectedSysAudio);
  selectedMonitorRef.current = selectedMonitor;
  isDrawingModeRef.current = isDrawingMode;
  selectedMicRef.current = selectedMic;
  selectedSysAudioRef.current = selectedSysAudio;

  // Keys that a failed load did not reach: the write-back right after the
  // load skips them, so the page's initial values never replace stored ones.
  const unreachedKeysRef = useRef(new Set());
  const conflictTimerRef = useRef(null);
  const shortcutUpdatePendingRef = useRef(false);
  // The device lists and whether the load has passed their keys; each
  // stored device is checked against its list once both have happened.
  const micFallbackRef = useRef({ list: null, keyPassed: false, done: false });
  const sysFallbackRef = useRef({ list: null, keyPassed: false, done: false });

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

  const checkDeviceFallback = useCallback((fallback, currentRef, setSelected, label) => {
    const state = fallback.current;
    if (state.done || state.list === null || !state.keyPassed) return;
    state.done = true;
    const chosen = currentRef.current;
    if (chosen !== 'Default' && !state.list.includes(chosen)) {
      currentRef.current = 'Default';
      setSelected('Default');
      console.warn(`${label}"${chosen}" not found — falling back to system default.`);
    }
  }, []);
  const checkMicFallback = useCallback(
    () => checkDeviceFallback(micFallbackRef, selectedMicRef, setSelectedMic, 'Stored mic '),
    [checkDeviceFallback],
  );
  const checkSysAudioFallback = useCallback(
    () => checkDeviceFallback(sysFallbackRef, selectedSysAudioRef, setSelectedSysAudio, 'Stored sys audio '),
    [checkDeviceFallback],
  );

  // desktopMuteEffect
  useEffect(() => {
    invoke('set_desktop_muted', { muted: !sysAudio }).catch(logError);
  }, [sysAudio]);

  // settingsPersistEffects, in the order of the written-back keys.
  useEffect(() => {
    persistWatched('fps', fps);
  }, [fps, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('quality', quality);
  }, [quality, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('resolution', resolution);
  }, [resolution, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('selectedMonitor', selectedMonitor);
    if (storeLoaded) invoke('update_drawing_monitor', { monitorId: selectedMonitor }).catch(logError);
  }, [selectedMonitor, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('savePath', savePath);
  }, [savePath, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('selectedMic', selectedMic);
    if (isRecording) invoke('update_active_mic', { micName: deviceName(selectedMic) }).catch(logError);
  }, [selectedMic, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('sysAudio', sysAudio);
    invoke('set_desktop_muted', { muted: !sysAudio }).catch(logError);
  }, [sysAudio, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('selectedSysAudio', selectedSysAudio);
    if (isRecording) {
      invoke('update_active_sys_audio', { sysAudioName: deviceName(selectedSysAudio) }).catch(logError);
    }
  }, [selectedSysAudio, isRecording, storeLoaded, persistWatched]);
  useEffect(() => {
    if (!storeLoaded) return;
    persistWatched('micVolume', micVolume);
    invoke('set_mic_volume', { volume: micVolume / 100 }).catch(logError);
  }, [micVolume, storeLoaded, persistWatched]);
  useEffect(() => {
    if (!storeLoaded) return;
    persistWatched('sysVolume', sysVolume);
    invoke('set_sys_volume', { volume: sysVolume / 100 }).catch(logError);
  }, [sysVolume, storeLoaded, persistWatched]);
  const sendAnnotationSettings = () => {
    invoke('update_annotation_settings', { brushSize, strokeLifetime, autoFade }).catch(logError);
  };
  useEffect(() => {
    persistWatched('brushSize', brushSize);
    if (storeLoaded) sendAnnotationSettings();
  }, [brushSize, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('strokeLifetime', strokeLifetime);
    if (storeLoaded) sendAnnotationSettings();
  }, [strokeLifetime, storeLoaded, persistWatched]);
  useEffect(() => {
    persistWatched('autoFade', autoFade);
    if (storeLoaded) sendAnnotationSettings();
  }, [autoFade, storeLoaded, persistWatched]);

  // startupEffect: the device check, the display list and the settings load
  // start together and run side by side.
  useEffect(() => {
    invoke('check_audio_devices')
      .then(
        (status) => {
          const micExists = Boolean(status && status.has_mic);
          setHasMic(micExists);
          if (micExists) {
            invoke('get_microphones').then((list) => {
              const names = Array.isArray(list) ? list : [];
              setMicrophones(names);
              micFallbackRef.current.list = names;
              checkMicFallback();
            }, logError);
          }
          invoke('get_output_devices').then((list) => {
            const names = Array.isArray(list) ? list : [];
            setSysAudioDevices(names);
            sysFallbackRef.current.list = names;
            checkSysAudioFallback();
          }, logError);
        },
        () => {},
      )
      .finally(() => setAudioDevicesReady(true));

    invoke('get_monitors').then((list) => setMonitors(Array.isArray(list) ? list : []), logError);

    const unreached = new Set(WRITTEN_BACK_KEYS);
    const reached = (key) => unreached.delete(key);

    const loadSettings = async () => {
      const store = await load(SETTINGS_FILE);
      const read = async (key) => {
        const value = await store.get(key);
        reached(key);
        return value;
      };

      const storedFpsValue = await read('fps');
      if (isNotEmpty(storedFpsValue)) setFps(storedFps(storedFpsValue));
      const storedQuality = await read('quality');
      if (isNotEmpty(storedQuality)) setQuality(storedQuality);
      const storedResolution = await read('resolution');
      if (isNotEmpty(storedResolution)) setResolution(storedResolution);
      const storedMonitor = await read('selectedMonitor');
      if (isPresent(storedMonitor)) setSelectedMonitor(storedMonitor);
      const storedSysAudio = await read('sysAudio');
      if (isPresent(storedSysAudio)) setSysAudio(storedSysAudio);

      const defaultFolder = await invoke('get_default_video_dir');
      const storedPath = await store.get('savePath');
      if (isNotEmpty(storedPath)) {
        const valid = await invoke('is_dir_valid', { path: storedPath });
        setSavePath(valid === true ? storedPath : defaultFolder);
      } else {
        setSavePath(defaultFolder);
      }
      reached('savePath');

      const storedBrush = await read('brushSize');
      if (isPresent(storedBrush)) setBrushSize(storedBrush);
      const storedLifetime = await read('strokeLifetime');
      if (isPresent(storedLifetime)) setStrokeLifetime(storedLifetime);
      const storedAutoFade = await read('autoFade');
      if (isPresent(storedAutoFade)) setAutoFade(storedAutoFade);

      const storedMic = await read('selectedMic');
      if (isStoredDevice(storedMic)) {
        selectedMicRef.current = storedMic;
        setSelectedMic(storedMic);
      }
      micFallbackRef.current.keyPassed = true;
      checkMicFallback();
      const storedSysDevice = await read('selectedSysAudio');
      if (isStoredDevice(storedSysDevice)) {
        selectedSysAudioRef.current = storedSysDevice;
        setSelectedSysAudio(storedSysDevice);
      }
      sysFallbackRef.current.keyPassed = true;
      checkSysAudioFallback();

      const storedMicVolume = await read('micVolume');
      if (isPresent(storedMicVolume)) {
        setMicVolume(storedMicVolume);
        invoke('set_mic_volume', { volume: storedMicVolume / 100 }).catch(logError);
      }
      const storedSysVolume = await read('sysVolume');
      if (isPresent(storedSysVolume)) {
        setSysVolume(storedSysVolume);
        invoke('set_sys_volume', { volume: storedSysVolume / 100 }).catch(logError);
      }

      const shortcuts = storedShortcuts(await store.get('shortcuts'));
      const setters = { toolbar: setToolbarShortcut, draw: setDrawShortcut, erase: setEraseShortcut };
      for (const action of SHORTCUT_ACTIONS) {
        if (shortcuts[action] !== undefined) setters[action](shortcuts[action]);
      }
      for (const action of SHORTCUT_ACTIONS) {
        const stored = shortcuts[action];
        if (stored !== undefined && stored !== defaultShortcuts[action]) {
          invoke('update_shortcut', {
            action,
            oldShortcut: defaultShortcuts[action],
            newShortcut: stored,
          }).catch(logError);
        }
      }
    };

    loadSettings()
      .catch((err) => console.error('Store init error:', err))
      .finally(() => {
        unreachedKeysRef.current = unreached;
        storeLoadedRef.current = true;
        setStoreLoaded(true);
      });
  }, []);

  // recordingTimerEffect
  useEffect(() => {
    if (!isRecording) {
      setRecordingSeconds(0);
      return undefined;
    }
    const timer = setInterval(() => setRecordingSeconds((seconds) => seconds + 1), 1000);
    return () => clearInterval(timer);
  }, [isRecording]);

  // windowSizeEffect
  useEffect(() => {
    let closedTimer = null;
    const timer = setTimeout(() => {
      if (showSettings) {
        const panel = panelRef.current;
        const height = panel ? panel.scrollHeight + PANEL_EXTRA_HEIGHT : PANEL_FALLBACK_HEIGHT;
        invoke('set_window_size', { width: BAR_WIDTH, height }).catch((err) =>
          console.error('Window resize error:', err),
        );
      } else {
        closedTimer = setTimeout(() => {
          closedTimer = null;
          invoke('set_window_size', { width: BAR_WIDTH, height: BAR_HEIGHT }).catch(() => {});
        }, CLOSED_RESIZE_DELAY_MS);
      }
    }, RESIZE_DELAY_MS);
    return () => {
      clearTimeout(timer);
      if (closedTimer !== null) clearTimeout(closedTimer);
    };
  }, [showSettings, settingsTab, showColorPicker]);

  // Drawing mode flips from the current value even when several toggles
  // arrive before the page renders again.
  const flipDrawingMode = () => {
    const next = !isDrawingModeRef.current;
    isDrawingModeRef.current = next;
    setIsDrawingMode(next);
    return next;
  };

  // The four event listeners, registered once for the life of App.
  useEffect(() => {
    const registrations = [
      listen('window-hidden', () => {
        setShowSettings(false);
        setShowColorPicker(false);
      }),
      listen('toggle-drawing', () => {
        const active = flipDrawingMode();
        invoke('set_drawing_mode', { active, monitorId: selectedMonitorRef.current }).catch(logError);
        if (active) invoke('hide_main_window').catch(logError);
      }),
      listen('recording-error', ({ payload }) => {
        setIsRecording(false);
        setIsProcessing(false);
        window.alert('Recording error: ' + (typeof payload === 'string' ? payload : JSON.stringify(payload)));
      }),
      listen('brush-size-changed', ({ payload }) => {
        const size = payload && payload.size;
        if (typeof size === 'number' && Number.isFinite(size)) setBrushSize(size);
      }),
    ];
    for (const registration of registrations) registration.catch(logError);
    return () => {
      for (const registration of registrations) registration.then((unlisten) => unlisten(), () => {});
    };
  }, []);

  const toggleRecording = async () => {
    if (isRecording) {
      setIsRecording(false);
      setIsProcessing(true);
      try {
        await invoke('stop_recording');
      } catch (err) {
        console.error(err);
      }
      setIsProcessing(false);
      return;
    }
    const args = startRecordingArgs({
      fps,
      quality,
      resolution,
      selectedMic,
      savePath,
      selectedMonitor,
      selectedSysAudio,
    });
    try {
      await invoke('start_recording', args);
      setIsRecording(true);
    } catch (err) {
      const message = errorText(err);
      console.error('Failed to start recording:', message);
      window.alert('Recording failed: ' + message);
    }
  };

  const handlePenClick = async () => {
    const active = flipDrawingMode();
    try {
      await invoke('set_drawing_mode', { active, monitorId: selectedMonitor });
      if (active) await invoke('hide_main_window');
    } catch (err) {
      console.error('Failed to toggle drawing overlay:', err);
    }
  };

  const handleClearClick = () => {
    invoke('clear_drawing').catch(logError);
  };

  const handleColorChange = (color) => {
    setStrokeColor(color);
    setShowColorPicker(false);
    invoke('set_stroke_color', { color }).catch(logError);
  };

  const handleChangePath = async () => {
    try {
      const chosen = await open({ directory: true, multiple: false, defaultPath: savePath || undefined });
      if (typeof chosen === 'string' && chosen !== '') setSavePath(chosen);
    } catch (err) {
      console.error(err);
    }
  };

  const onShortcutCardClick = (action) => {
    setShortcutConflict(null);
    setListeningFor((current) => (current === action ? null : action));
  };

  const showConflict = (combination) => {
    setShortcutConflict(combination);
    clearTimeout(conflictTimerRef.current);
    conflictTimerRef.current = setTimeout(() => {
      conflictTimerRef.current = null;
      setShortcutConflict(null);
    }, SHORTCUT_CONFLICT_MS);
  };

  const applyShortcut = async (action, combination) => {
    const current = { toolbar: toolbarShortcut, draw: drawShortcut, erase: eraseShortcut };
    setShortcutConflict(null);
    if (combination === current[action]) {
      setListeningFor(null);
      return;
    }
    if (SHORTCUT_ACTIONS.some((other) => other !== action && current[other] === combination)) {
      showConflict(combination);
      return;
    }
    // One change at a time: a second key press while the back end registers
    // the first would release a shortcut that is no longer the action's.
    shortcutUpdatePendingRef.current = true;
    try {
      await invoke('update_shortcut', { action, oldShortcut: current[action], newShortcut: combination });
      const setters = { toolbar: setToolbarShortcut, draw: setDrawShortcut, erase: setEraseShortcut };
      setters[action](combination);
      persistSetting('shortcuts', { ...current, [action]: combination });
    } catch (err) {
      console.error('Failed to update shortcut:', err);
    } finally {
      shortcutUpdatePendingRef.current = false;
      setListeningFor(null);
    }
  };

  const onResetShortcuts = async () => {
    try {
      await invoke('reset_shortcuts', {
        currentToolbar: toolbarShortcut,
        currentDraw: drawShortcut,
        currentErase: eraseShortcut,
      });
      setToolbarShortcut(defaultShortcuts.toolbar);
      setDrawShortcut(defaultShortcuts.draw);
      setEraseShortcut(defaultShortcuts.erase);
      persistSetting('shortcuts', { ...defaultShortcuts });
      setListeningFor(null);
      setShortcutConflict(null);
    } catch (err) {
      console.error('Failed to reset shortcuts:', err);
    }
  };

  // shortcutCaptureEffect: while listening, every key goes here first.
  useEffect(() => {
    if (listeningFor === null) return undefined;
    const captureKey = (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === 'Escape') {
        setListeningFor(null);
        setShortcutConflict(null);
        return;
      }
      if (shortcutUpdatePendingRef.current) return;
      const combination = shortcutFromKey(event);
      if (combination !== null) applyShortcut(listeningFor, combination);
    };
    window.addEventListener('keydown', captureKey, true);
    return () => window.removeEventListener('keydown', captureKey, true);
  }, [listeningFor, toolbarShortcut, drawShortcut, eraseShortcut]);

  // captureResetEffect
  useEffect(() => {
    if (!(showSettings && settingsTab === 'keys')) {
      setListeningFor(null);
      setShortcutConflict(null);
    }
  }, [showSettings, settingsTab]);

  useEffect(() => () => clearTimeout(conflictTimerRef.current), []);

  return (
    <div style={{ width: BAR_WIDTH, margin: '0 auto', position: 'relative' }}>
      <Toolbar
        isRecording={isRecording}
        isProcessing={isProcessing}
        audioDevicesReady={audioDevicesReady}
        recordingSeconds={recordingSeconds}
        formatTime={formatTime}
        toggleRecording={toggleRecording}
        isDrawingMode={isDrawingMode}
        handlePenClick={handlePenClick}
        handleClearClick={handleClearClick}
        showColorPicker={showColorPicker}
        setShowColorPicker={setShowColorPicker}
        strokeColor={strokeColor}
        handleColorChange={handleColorChange}
        hasMic={hasMic}
        isMicOn={isMicOn}
        setIsMicOn={setIsMicOn}
        showSettings={showSettings}
        setShowSettings={setShowSettings}
      />
      <SettingsPanel
        showSettings={showSettings}
        settingsTab={settingsTab}
        setSettingsTab={setSettingsTab}
        monitors={monitors}
        selectedMonitor={selectedMonitor}
        setSelectedMonitor={setSelectedMonitor}
        fps={fps}
        setFps={setFps}
        quality={quality}
        setQuality={setQuality}
        resolution={resolution}
        setResolution={setResolution}
        hasMic={hasMic}
        microphones={microphones}
        selectedMic={selectedMic}
        setSelectedMic={setSelectedMic}
        sysAudio={sysAudio}
        setSysAudio={setSysAudio}
        sysAudioDevices={sysAudioDevices}
        selectedSysAudio={selectedSysAudio}
        setSelectedSysAudio={setSelectedSysAudio}
        micVolume={micVolume}
        setMicVolume={setMicVolume}
        sysVolume={sysVolume}
        setSysVolume={setSysVolume}
        savePath={savePath}
        handleChangePath={handleChangePath}
        brushSize={brushSize}
        setBrushSize={setBrushSize}
        strokeLifetime={strokeLifetime}
        setStrokeLifetime={setStrokeLifetime}
        autoFade={autoFade}
        setAutoFade={setAutoFade}
        toolbarShortcut={toolbarShortcut}
        drawShortcut={drawShortcut}
        eraseShortcut={eraseShortcut}
        listeningFor={listeningFor}
        shortcutConflict={shortcutConflict}
        onShortcutCardClick={onShortcutCardClick}
        onResetShortcuts={onResetShortcuts}
        panelRef={panelRef}
      />
    </div>
  );
}
