// Turning the page's settings into the arguments of start_recording.

export const bitrateByQuality = {
  High: 15000000,
  Medium: 8000000,
  Low: 4000000,
};

export const heightByResolution = {
  Native: 0,
  '4K': 2160,
  '2K': 1440,
  '1080p': 1080,
  '720p': 720,
};

const own = (table, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);

// A device choice as the back end takes it: "Default" means the system default.
export function deviceName(choice) {
  return choice === 'Default' ? null : choice;
}

export function startRecordingArgs({ fps, quality, resolution, selectedMic, savePath, selectedMonitor, selectedSysAudio }) {
  const qualityUsed = own(bitrateByQuality, quality) ? quality : 'High';
  const resolutionUsed = own(heightByResolution, resolution) ? resolution : 'Native';
  const frameRate = Number.parseInt(fps, 10);
  return {
    fps: frameRate === 60 ? 60 : 30,
    bitrate: bitrateByQuality[qualityUsed],
    micName: deviceName(selectedMic),
    targetHeight: heightByResolution[resolutionUsed],
    saveDir: savePath ? savePath : null,
    monitorId: selectedMonitor ?? null,
    sysAudioName: deviceName(selectedSysAudio),
  };
}

// The whole minutes (not capped at 59) and the seconds, each at least two digits.
export function formatTime(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return `${String(minutes).padStart(2, '0')}:${String(rest).padStart(2, '0')}`;
}
