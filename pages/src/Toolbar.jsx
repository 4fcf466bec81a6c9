// The control bar's visible strip. It holds no state: App passes it
// everything it shows and calls.
//
// Props:
//   isRecording, isProcessing, audioDevicesReady, recordingSeconds  record button and timer
//   formatTime(seconds) → "mm:ss", toggleRecording()                 record button
//   isDrawingMode, handlePenClick()                                  pen button
//   handleClearClick()                                               clear button
//   showColorPicker, setShowColorPicker(flag)                        colour button and swatch row
//   strokeColor, handleColorChange(colour)                           swatches
//   hasMic, isMicOn, setIsMicOn(flag)                                microphone button
//   showSettings, setShowSettings(flag)                              settings button
import { FaBroom, FaMicrophone, FaMicrophoneSlash, FaPalette, FaPencilAlt } from 'react-icons/fa';
import { FiSettings } from 'react-icons/fi';
import { invoke } from './api/index.js';

export const paletteColors = ['#ff4757', '#ff6b81', '#ffa502', '#eccc68', '#2ed573', '#1e90ff', '#a29bfe', '#ffffff'];

// The record button's look: "waiting" (device check not ended or a stop
// under way: disabled), "recording", or "idle".
export function recordLook({ isRecording, isProcessing, audioDevicesReady }) {
  if (isProcessing || !audioDevicesReady) return 'waiting';
  return isRecording ? 'recording' : 'idle';
}

// The microphone button's look and tooltip.
export function micLook({ hasMic, isMicOn }) {
  if (!hasMic) return { look: 'none', title: 'No microphone detected — recording desktop audio only' };
  if (isMicOn) return { look: 'on', title: 'Mute microphone' };
  return { look: 'muted', title: 'Unmute microphone' };
}

function RecordMark({ isRecording, isProcessing }) {
  if (isProcessing) return <span className="spinner" data-testid="spinner" />;
  if (isRecording) return <span className="record-square" />;
  return <span className="record-dot" />;
}

export default function Toolbar(props) {
  const {
    isRecording, isProcessing, audioDevicesReady, recordingSeconds, formatTime, toggleRecording,
    isDrawingMode, handlePenClick, handleClearClick, showColorPicker, setShowColorPicker,
    strokeColor, handleColorChange, hasMic, isMicOn, setIsMicOn, showSettings, setShowSettings,
  } = props;

  const look = recordLook({ isRecording, isProcessing, audioDevicesReady });
  const mic = micLook({ hasMic, isMicOn });

  const toggleMic = () => {
    if (!hasMic) return;
    const next = !isMicOn;
    setIsMicOn(next);
    invoke('set_mic_muted', { muted: !next }).catch((err) => console.error(err));
  };

  return (
    <div className="toolbar">
      <div className="toolbar-group">
        <div className="record-group">
          <button
            type="button"
            className={`record-button record-${look}`}
            aria-label="Record"
            disabled={look === 'waiting'}
            title={audioDevicesReady ? undefined : 'Checking audio devices…'}
            onClick={toggleRecording}
          >
            <RecordMark isRecording={isRecording} isProcessing={isProcessing} />
          </button>
          {isRecording && <span className="timer-pill">{formatTime(recordingSeconds)}</span>}
        </div>
        <button
          type="button"
          className={`icon-button${isDrawingMode ? ' active' : ''}`}
          aria-label="Draw"
          aria-pressed={isDrawingMode}
          onClick={handlePenClick}
        >
          <FaPencilAlt />
        </button>
        <button type="button" className="icon-button clear-button" aria-label="Clear drawing" onClick={handleClearClick}>
          <FaBroom />
        </button>
        <button
          type="button"
          className={`icon-button colour-button${showColorPicker ? ' active' : ''}`}
          aria-label="Stroke colour"
          aria-pressed={showColorPicker}
          onClick={() => setShowColorPicker(!showColorPicker)}
        >
          <FaPalette className="palette-icon" style={{ color: strokeColor }} />
        </button>
        {showColorPicker && (
          <div className="swatch-row">
            {paletteColors.map((colour) => (
              <button
                type="button"
                key={colour}
                className={`swatch${colour === strokeColor ? ' current' : ''}`}
                aria-label={colour}
                aria-pressed={colour === strokeColor}
                style={{ backgroundColor: colour }}
                onClick={() => handleColorChange(colour)}
              />
            ))}
          </div>
        )}
      </div>
      <div className="toolbar-group">
        <button
          type="button"
          className={`icon-button mic-button mic-${mic.look}`}
          aria-label="Microphone"
          disabled={!hasMic}
          title={mic.title}
          onClick={toggleMic}
        >
          {mic.look === 'on' ? <FaMicrophone /> : <FaMicrophoneSlash />}
        </button>
        <button
          type="button"
          className={`icon-button${showSettings ? ' active' : ''}`}
          aria-label="Settings"
          aria-pressed={showSettings}
          onClick={() => setShowSettings(!showSettings)}
        >
          <FiSettings />
        </button>
      </div>
    </div>
  );
}
