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
//   shortcutPending (cards and reset disabled)
//   panelRef                                           set on the panel's root element
import {
  IoBrushOutline,
  IoChevronDown,
  IoDesktopOutline,
  IoExpandOutline,
  IoFolderOpenOutline,
  IoMenuOutline,
  IoMicOutline,
  IoPencilOutline,
  IoSpeedometerOutline,
  IoTrashOutline,
  IoVideocamOutline,
} from 'react-icons/io5';
import { formatShortcut } from './app/shortcuts.js';
import ErrorBoundary from './ErrorBoundary.jsx';

export const settingsTabs = [
  { id: 'video', label: 'Video' },
  { id: 'audio', label: 'Audio' },
  { id: 'output', label: 'Output' },
  { id: 'annotations', label: 'Draw' },
  { id: 'keys', label: 'Keys' },
];

export const shortcutCards = [
  { action: 'toolbar', label: 'Toggle Toolbar', Icon: IoMenuOutline },
  { action: 'draw', label: 'Draw Mode', Icon: IoBrushOutline },
  { action: 'erase', label: 'Erase All', Icon: IoTrashOutline },
];

export const DEFAULT_FOLDER_TEXT = '~/Videos/Vostrel';

// A shortcut card's state: listening wins over holding a conflict.
export function cardState(action, shortcut, listeningFor, shortcutConflict) {
  if (listeningFor === action) return 'listening';
  if (shortcutConflict !== null && shortcutConflict !== undefined && shortcutConflict === shortcut) return 'conflict';
  return 'plain';
}

export function badgeText(state, shortcut) {
  if (state === 'listening') return 'Listening...';
  if (state === 'conflict') return 'Already in use';
  return formatShortcut(shortcut);
}

export function monitorLabel(monitor) {
  return `${monitor.name} ${monitor.is_primary ? '(Primary)' : ''}`;
}

// The share of a slider's range that its value fills, in percent, kept
// inside the track.
export function fillPercent(value, max) {
  const share = (Number(value) / max) * 100;
  if (!Number.isFinite(share)) return 0;
  return Math.min(100, Math.max(0, share));
}

function Row({ icon: Icon, label, children }) {
  return (
    <div className="settings-row">
      <div className="row-title">
        <Icon className="row-icon" />
        <span className="row-label">{label}</span>
      </div>
      <div className="row-control">{children}</div>
    </div>
  );
}

function Pill({ name, options, value, onChange }) {
  return (
    <div className={`pill pill-${name}`} role="group" aria-label={name}>
      {options.map((option) => (
        <button
          type="button"
          key={option.value}
          className={`pill-option${option.value === value ? ' chosen' : ''}`}
          aria-pressed={option.value === value}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

function Switch({ on, large = false, label, onClick }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`switch${large ? ' switch-large' : ''}${on ? ' on' : ''}`}
      onClick={onClick}
    >
      <span className="switch-knob" />
    </button>
  );
}

function DeviceList({ label, value, onChange, disabled = false, defaultLabel, names }) {
  return (
    <div className={`device-list${disabled ? ' disabled' : ''}`}>
      <select aria-label={label} value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
        <option value="Default">{defaultLabel}</option>
        {names.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
      <IoChevronDown className="device-chevron" />
    </div>
  );
}

function VolumeSlider({ label, value, max, disabled, onChange }) {
  const percent = fillPercent(value, max);
  return (
    <div className={`volume-row${disabled ? ' disabled' : ''}`}>
      <div className="volume-area">
        <div className="volume-track">
          <div className="volume-fill" style={{ width: `${percent}%` }} />
        </div>
        <div className="volume-handle" style={{ left: `${percent}%` }} />
        <input
          type="range"
          className="volume-input"
          aria-label={label}
          min={0}
          max={max}
          step={1}
          value={value}
          disabled={disabled}
          onChange={(event) => onChange(Number(event.target.value))}
        />
      </div>
      <span className="volume-value">{value}%</span>
    </div>
  );
}

function VideoTab({ monitors, selectedMonitor, setSelectedMonitor, fps, setFps, quality, setQuality, resolution, setResolution }) {
  const onMonitor = (event) => {
    const value = event.target.value;
    setSelectedMonitor(value === '' ? null : Number(value));
  };
  return (
    <div className="rows">
      <Row icon={IoDesktopOutline} label="Monitor">
        <select
          className="monitor-select"
          aria-label="Monitor"
          value={selectedMonitor === null || selectedMonitor === undefined ? '' : String(selectedMonitor)}
          onChange={onMonitor}
        >
          <option value="">Primary Monitor</option>
          {monitors.map((monitor) => (
            <option key={monitor.id} value={String(monitor.id)}>
              {monitorLabel(monitor)}
            </option>
          ))}
        </select>
        <span className="monitor-chevron">›</span>
      </Row>
      <Row icon={IoSpeedometerOutline} label="Frame Rate">
        <Pill
          name="fps"
          value={fps}
          onChange={setFps}
          options={[
            { value: '30', label: '30 FPS' },
            { value: '60', label: '60 FPS' },
          ]}
        />
      </Row>
      <Row icon={IoVideocamOutline} label="Quality">
        <Pill
          name="quality"
          value={quality}
          onChange={setQuality}
          options={['Low', 'Medium', 'High'].map((value) => ({ value, label: value }))}
        />
      </Row>
      <Row icon={IoExpandOutline} label="Resolution">
        <Pill
          name="resolution"
          value={resolution}
          onChange={setResolution}
          options={['Native', '4K', '2K', '1080p', '720p'].map((value) => ({ value, label: value }))}
        />
      </Row>
    </div>
  );
}

function AudioTab(props) {
  const {
    hasMic, microphones, selectedMic, setSelectedMic, sysAudio, setSysAudio, sysAudioDevices,
    selectedSysAudio, setSelectedSysAudio, micVolume, setMicVolume, sysVolume, setSysVolume,
  } = props;
  const flipSysAudio = () => setSysAudio(!sysAudio);
  return (
    <div className="audio-cards">
      <div className={`audio-card${sysAudio ? '' : ' off'}`} data-card="system">
        <div className="card-header">
          <div className="card-title">
            <IoDesktopOutline className="card-icon" />
            <span className="card-name">System Audio</span>
          </div>
          <div className="card-controls">
            <span className="switch-label" onClick={flipSysAudio}>
              {sysAudio ? 'Enabled' : 'Muted'}
            </span>
            <Switch on={sysAudio} label="System Audio" onClick={flipSysAudio} />
            <DeviceList
              label="System audio device"
              value={selectedSysAudio}
              onChange={setSelectedSysAudio}
              defaultLabel="System Default"
              names={sysAudioDevices}
            />
          </div>
        </div>
        <VolumeSlider label="System audio volume" value={sysVolume} max={100} disabled={!sysAudio} onChange={setSysVolume} />
      </div>
      <div className={`audio-card${hasMic ? '' : ' off'}`} data-card="microphone">
        <div className="card-header">
          <div className="card-title">
            <IoMicOutline className="card-icon" />
            <span className="card-name">Microphone</span>
          </div>
          <div className="card-controls">
            <DeviceList
              label="Microphone device"
              value={selectedMic}
              onChange={setSelectedMic}
              disabled={!hasMic}
              defaultLabel={hasMic ? 'System Default' : 'Not detected'}
              names={microphones}
            />
          </div>
        </div>
        <VolumeSlider label="Microphone volume" value={micVolume} max={150} disabled={!hasMic} onChange={setMicVolume} />
      </div>
    </div>
  );
}

function OutputTab({ savePath, handleChangePath }) {
  const folder = savePath || DEFAULT_FOLDER_TEXT;
  return (
    <div className="rows">
      <Row icon={IoFolderOpenOutline} label="Save to">
        <span className="save-path" title={folder}>
          {folder}
        </span>
        <button type="button" className="change-button" onClick={handleChangePath}>
          Change
        </button>
      </Row>
    </div>
  );
}

// A row with a whole-number slider and its value with a unit.
function SliderRow({ icon, label, value, unit, min, max, onChange }) {
  return (
    <Row icon={icon} label={label}>
      <span className="slider-value">
        {value}
        {unit}
      </span>
      <input
        type="range"
        className="native-slider"
        aria-label={label}
        min={min}
        max={max}
        step={1}
        value={value}
        onChange={(event) => onChange(Number(event.target.value))}
      />
    </Row>
  );
}

function DrawTab({ brushSize, setBrushSize, strokeLifetime, setStrokeLifetime, autoFade, setAutoFade }) {
  return (
    <div className="rows">
      <SliderRow icon={IoBrushOutline} label="Brush Size" value={brushSize} unit="px" min={1} max={50} onChange={setBrushSize} />
      <SliderRow
        icon={IoPencilOutline}
        label="Stroke Lifetime"
        value={strokeLifetime}
        unit="s"
        min={1}
        max={30}
        onChange={setStrokeLifetime}
      />
      <Row icon={IoDesktopOutline} label="Auto-fade Strokes">
        <Switch on={autoFade} large label="Auto-fade Strokes" onClick={() => setAutoFade(!autoFade)} />
      </Row>
    </div>
  );
}

function KeysTab(props) {
  const { toolbarShortcut, drawShortcut, eraseShortcut, listeningFor, shortcutConflict, onShortcutCardClick, onResetShortcuts } =
    props;
  const { shortcutPending = false } = props;
  const shortcutOf = { toolbar: toolbarShortcut, draw: drawShortcut, erase: eraseShortcut };
  return (
    <div className="keys">
      <div className="shortcut-cards">
        {shortcutCards.map(({ action, label, Icon }) => {
          const shortcut = shortcutOf[action];
          const state = cardState(action, shortcut, listeningFor, shortcutConflict);
          return (
            <div
              key={action}
              role="button"
              className={`shortcut-card ${state}${shortcutPending ? ' pending' : ''}`}
              data-action={action}
              aria-disabled={shortcutPending || undefined}
              onClick={() => onShortcutCardClick(action)}
            >
              <span className="shortcut-disc">
                <Icon />
              </span>
              <span className="shortcut-label">{label}</span>
              <span className="shortcut-badge">{badgeText(state, shortcut)}</span>
            </div>
          );
        })}
      </div>
      <div className="keys-separator" />
      <div className="keys-reset">
        <button type="button" className="reset-button" disabled={shortcutPending} onClick={onResetShortcuts}>
          Reset to Defaults
        </button>
      </div>
    </div>
  );
}

export default function SettingsPanel(props) {
  const { showSettings, settingsTab, setSettingsTab, panelRef } = props;

  return (
    <div
      ref={panelRef}
      className={`settings-panel${showSettings ? ' open' : ''}`}
      aria-hidden={!showSettings}
      data-testid="settings-panel"
    >
      <div className="settings-tabs" role="tablist">
        {settingsTabs.map((tab) => (
          <button
            type="button"
            role="tab"
            key={tab.id}
            className={`settings-tab${tab.id === settingsTab ? ' open' : ''}`}
            aria-selected={tab.id === settingsTab}
            onClick={() => setSettingsTab(tab.id)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div className="tab-body" data-tab={settingsTab}>
        {/* A tab that fails to draw leaves the tabs and the bar usable; the
            next tab gets a fresh boundary. */}
        <ErrorBoundary key={settingsTab} where={`settings tab "${settingsTab}"`}>
          {settingsTab === 'video' && <VideoTab {...props} />}
          {settingsTab === 'audio' && <AudioTab {...props} />}
          {settingsTab === 'output' && <OutputTab {...props} />}
          {settingsTab === 'annotations' && <DrawTab {...props} />}
          {settingsTab === 'keys' && <KeysTab {...props} />}
        </ErrorBoundary>
      </div>
    </div>
  );
}
