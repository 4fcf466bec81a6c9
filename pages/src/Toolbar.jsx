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
//
// This is a plain first form of the bar; its full markup and look come later.
import { FaBroom, FaMicrophone, FaMicrophoneSlash, FaPalette } from 'react-icons/fa';
import { FiEdit2, FiSettings } from 'react-icons/fi';
import { invoke } from './api/index.js';

export const paletteColors = ['#ff4757', '#ff6b81', '#ffa502', '#eccc68', '#2ed573', '#1e90ff', '#a29bfe', '#ffffff'];

export default function Toolbar(props) {
  const {
    isRecording, isProcessing, audioDevicesReady, recordingSeconds, formatTime, toggleRecording,
    isDrawingMode, handlePenClick, handleClearClick, showColorPicker, setShowColorPicker,
    strokeColor, handleColorChange, hasMic, isMicOn, setIsMicOn, showSettings, setShowSettings,
  } = props;

  const recordDisabled = isProcessing || !audioDevicesReady;

  const toggleMic = () => {
    if (!hasMic) return;
    const next = !isMicOn;
    setIsMicOn(next);
    invoke('set_mic_muted', { muted: !next }).catch((err) => console.error(err));
  };

  return (
    <div className="toolbar">
      <div className="toolbar-group">
        <button
          type="button"
          className="record-button"
          disabled={recordDisabled}
          title={audioDevicesReady ? undefined : 'Checking audio devices…'}
          onClick={toggleRecording}
        >
          {isProcessing ? '…' : isRecording ? '■' : '●'}
        </button>
        {isRecording && <span className="timer">{formatTime(recordingSeconds)}</span>}
        <button type="button" aria-pressed={isDrawingMode} onClick={handlePenClick}>
          <FiEdit2 />
        </button>
        <button type="button" onClick={handleClearClick}>
          <FaBroom />
        </button>
        <button type="button" onClick={() => setShowColorPicker(!showColorPicker)}>
          <FaPalette color={strokeColor} />
        </button>
        {showColorPicker &&
          paletteColors.map((colour) => (
            <button
              type="button"
              key={colour}
              className="swatch"
              aria-pressed={colour === strokeColor}
              style={{ background: colour }}
              onClick={() => handleColorChange(colour)}
            />
          ))}
      </div>
      <div className="toolbar-group">
        <button
          type="button"
          disabled={!hasMic}
          title={
            !hasMic
              ? 'No microphone detected — recording desktop audio only'
              : isMicOn
                ? 'Mute microphone'
                : 'Unmute microphone'
          }
          onClick={toggleMic}
        >
          {hasMic && isMicOn ? <FaMicrophone /> : <FaMicrophoneSlash />}
        </button>
        <button type="button" aria-pressed={showSettings} onClick={() => setShowSettings(!showSettings)}>
          <FiSettings />
        </button>
      </div>
    </div>
  );
}
