// The control bar's root component: it owns the page's state (through one
// hook per concern, in app/) and wires it to the toolbar and the panel.
// The order of the hooks is the order in which their effects run, and so
// the order of the page's first commands: the settings watchers, the
// start-up queries and load, the recording timer, the window sizing, the
// event listeners and the shortcut capture.
import { useEffect, useRef, useState } from 'react';
import { invoke, open } from './api/index.js';
import Toolbar from './Toolbar.jsx';
import SettingsPanel from './SettingsPanel.jsx';
import { formatTime, startRecordingArgs } from './app/recording.js';
import { useBackendEvents } from './app/useBackendEvents.js';
import { useDeviceLists } from './app/useDeviceLists.js';
import { useDrawingMode } from './app/useDrawingMode.js';
import { useRecording } from './app/useRecording.js';
import { useSettingsFile } from './app/useSettingsFile.js';
import { useShortcutCapture } from './app/useShortcutCapture.js';
import { BAR_WIDTH, useWindowSize } from './app/useWindowSize.js';

const logError = (err) => console.error(err);

export default function App() {
  const [showSettings, setShowSettings] = useState(false);
  const [settingsTab, setSettingsTab] = useState('video');
  const [strokeColor, setStrokeColor] = useState('#ff4757');
  const [showColorPicker, setShowColorPicker] = useState(false);
  const [isMicOn, setIsMicOn] = useState(true);
  const panelRef = useRef(null);

  const recording = useRecording();
  const file = useSettingsFile({ isRecording: recording.isRecording });
  const { settings, setSetting, shortcuts } = file;
  const devices = useDeviceLists({ onList: file.deviceListArrived });
  const drawing = useDrawingMode({ selectedMonitor: settings.selectedMonitor });

  // startupEffect: the device check, the display list and the settings load
  // start together and run side by side.
  const { queryDevices } = devices;
  const { loadSettings } = file;
  useEffect(() => {
    queryDevices();
    loadSettings();
  }, [queryDevices, loadSettings]);

  useWindowSize({ showSettings, settingsTab, showColorPicker, panelRef });

  useBackendEvents({
    'window-hidden': () => {
      setShowSettings(false);
      setShowColorPicker(false);
    },
    'toggle-drawing': drawing.toggleFromShortcut,
    'recording-error': recording.recordingFailed,
    'brush-size-changed': (payload) => {
      const size = payload && payload.size;
      if (typeof size === 'number' && Number.isFinite(size)) setSetting('brushSize', size);
    },
  });

  const capture = useShortcutCapture({
    shortcuts,
    setShortcuts: file.setShortcuts,
    persistSetting: file.persistSetting,
    persistShortcut: file.persistShortcut,
    keysTabOpen: showSettings && settingsTab === 'keys',
  });

  const handleColorChange = (color) => {
    setStrokeColor(color);
    setShowColorPicker(false);
    invoke('set_stroke_color', { color }).catch(logError);
  };

  const handleChangePath = async () => {
    try {
      const chosen = await open({ directory: true, multiple: false, defaultPath: settings.savePath || undefined });
      if (typeof chosen === 'string' && chosen !== '') setSetting('savePath', chosen);
    } catch (err) {
      console.error(err);
    }
  };

  const setterOf = (key) => (value) => setSetting(key, value);

  return (
    <div style={{ width: BAR_WIDTH, margin: '0 auto', position: 'relative' }}>
      <Toolbar
        isRecording={recording.isRecording}
        isProcessing={recording.isProcessing}
        audioDevicesReady={devices.audioDevicesReady}
        recordingSeconds={recording.recordingSeconds}
        formatTime={formatTime}
        toggleRecording={() => recording.toggleRecording(() => startRecordingArgs(settings))}
        isDrawingMode={drawing.isDrawingMode}
        handlePenClick={drawing.handlePenClick}
        handleClearClick={() => invoke('clear_drawing').catch(logError)}
        showColorPicker={showColorPicker}
        setShowColorPicker={setShowColorPicker}
        strokeColor={strokeColor}
        handleColorChange={handleColorChange}
        hasMic={devices.hasMic}
        isMicOn={isMicOn}
        setIsMicOn={setIsMicOn}
        showSettings={showSettings}
        setShowSettings={setShowSettings}
      />
      <SettingsPanel
        showSettings={showSettings}
        settingsTab={settingsTab}
        setSettingsTab={setSettingsTab}
        monitors={devices.monitors}
        selectedMonitor={settings.selectedMonitor}
        setSelectedMonitor={setterOf('selectedMonitor')}
        fps={settings.fps}
        setFps={setterOf('fps')}
        quality={settings.quality}
        setQuality={setterOf('quality')}
        resolution={settings.resolution}
        setResolution={setterOf('resolution')}
        hasMic={devices.hasMic}
        microphones={devices.microphones}
        selectedMic={settings.selectedMic}
        setSelectedMic={setterOf('selectedMic')}
        sysAudio={settings.sysAudio}
        setSysAudio={setterOf('sysAudio')}
        sysAudioDevices={devices.sysAudioDevices}
        selectedSysAudio={settings.selectedSysAudio}
        setSelectedSysAudio={setterOf('selectedSysAudio')}
        micVolume={settings.micVolume}
        setMicVolume={setterOf('micVolume')}
        sysVolume={settings.sysVolume}
        setSysVolume={setterOf('sysVolume')}
        savePath={settings.savePath}
        handleChangePath={handleChangePath}
        brushSize={settings.brushSize}
        setBrushSize={setterOf('brushSize')}
        strokeLifetime={settings.strokeLifetime}
        setStrokeLifetime={setterOf('strokeLifetime')}
        autoFade={settings.autoFade}
        setAutoFade={setterOf('autoFade')}
        toolbarShortcut={shortcuts.toolbar}
        drawShortcut={shortcuts.draw}
        eraseShortcut={shortcuts.erase}
        listeningFor={capture.listeningFor}
        shortcutConflict={capture.shortcutConflict}
        shortcutPending={capture.shortcutPending}
        onShortcutCardClick={capture.onShortcutCardClick}
        onResetShortcuts={capture.onResetShortcuts}
        panelRef={panelRef}
      />
    </div>
  );
}
