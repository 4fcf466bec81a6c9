// The fold-out settings panel under the bar. It holds no state: App passes
// each setting with its setter; a setter only changes the value, App stores
// it and tells the back end.
//
// Props:
//   showSettings                                       panel open (always mounted)
//   settingsTab, setSettingsTab(id)                    "video" | "audio" | "output" | "annotations" | "keys"
//   monitors, selectedMonitor, setSelectedMonitor(id | null)
//   fps, setFps("30" | "60")
//   quality, setQuality("Low" | "Medium" | "High")
//   resolution, setResolution("Native" | "4K" | "2K" | "1080p" | "720p")
//   hasMic, microphones, selectedMic, setSelectedMic(name | "Default")
//   sysAudio, setSysAudio(flag)
//   sysAudioDevices, selectedSysAudio, setSelectedSysAudio(name | "Default")
//   micVolume, setMicVolume(0…150), sysVolume, setSysVolume(0…100)
//   savePath (no setter), handleChangePath()
//   brushSize, setBrushSize(1…50), strokeLifetime, setStrokeLifetime(1…30), autoFade, setAutoFade(flag)
//   toolbarShortcut, drawShortcut, eraseShortcut
//   listeningFor, shortcutConflict, onShortcutCardClick(action), onResetShortcuts()
//   panelRef                                           set on the panel's root element
//
// This is a plain first form of the panel; its full markup and look come later.
import { formatShortcut } from './app/shortcuts.js';

export const settingsTabs = [
  { id: 'video', label: 'Video' },
  { id: 'audio', label: 'Audio' },
  { id: 'output', label: 'Output' },
  { id: 'annotations', label: 'Draw' },
  { id: 'keys', label: 'Keys' },
];

export const shortcutCards = [
  { action: 'toolbar', label: 'Toggle Toolbar' },
  { action: 'draw', label: 'Draw Mode' },
  { action: 'erase', label: 'Erase All' },
];

export default function SettingsPanel(props) {
  const {
    showSettings, settingsTab, setSettingsTab, toolbarShortcut, drawShortcut, eraseShortcut,
    listeningFor, shortcutConflict, onShortcutCardClick, onResetShortcuts, savePath, handleChangePath,
    panelRef,
  } = props;
  const shortcutOf = { toolbar: toolbarShortcut, draw: drawShortcut, erase: eraseShortcut };

  return (
    <div
      ref={panelRef}
      className="settings-panel"
      style={{
        position: 'absolute',
        top: 68,
        width: '100%',
        overflow: 'hidden',
        maxHeight: showSettings ? 460 : 0,
        opacity: showSettings ? 1 : 0,
        pointerEvents: showSettings ? 'auto' : 'none',
      }}
    >
      <div className="settings-tabs">
        {settingsTabs.map((tab) => (
          <button
            type="button"
            key={tab.id}
            aria-pressed={tab.id === settingsTab}
            onClick={() => setSettingsTab(tab.id)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      {settingsTab === 'output' && (
        <div className="settings-row">
          <span title={savePath || '~/Videos/Vostrel'}>{savePath || '~/Videos/Vostrel'}</span>
          <button type="button" onClick={handleChangePath}>
            Change
          </button>
        </div>
      )}
      {settingsTab === 'keys' && (
        <div className="settings-keys">
          {shortcutCards.map((card) => (
            <button type="button" key={card.action} onClick={() => onShortcutCardClick(card.action)}>
              {card.label}:{' '}
              {listeningFor === card.action
                ? 'Listening...'
                : shortcutConflict !== null && shortcutConflict === shortcutOf[card.action]
                  ? 'Already in use'
                  : formatShortcut(shortcutOf[card.action])}
            </button>
          ))}
          <button type="button" onClick={onResetShortcuts}>
            Reset to Defaults
          </button>
        </div>
      )}
    </div>
  );
}
