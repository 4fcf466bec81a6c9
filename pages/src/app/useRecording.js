// The record toggle, the stop under way and the running timer.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../api/index.js';

const errorText = (err) => (err instanceof Error ? err.message : String(err));

export function useRecording() {
  const [isRecording, setIsRecording] = useState(false);
  const [isProcessing, setIsProcessing] = useState(false);
  const [recordingSeconds, setRecordingSeconds] = useState(0);

  // recordingTimerEffect: counts while recording, back to 0 when it ends.
  useEffect(() => {
    if (!isRecording) return undefined;
    const timer = setInterval(() => setRecordingSeconds((seconds) => seconds + 1), 1000);
    return () => {
      clearInterval(timer);
      setRecordingSeconds(0);
    };
  }, [isRecording]);

  // Stops a running recording, or starts one with the arguments that
  // `startArgs()` gives at the moment of the click.
  const toggleRecording = async (startArgs) => {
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
    try {
      await invoke('start_recording', startArgs());
      setIsRecording(true);
    } catch (err) {
      const message = errorText(err);
      console.error('Failed to start recording:', message);
      window.alert('Recording failed: ' + message);
    }
  };

  // "recording-error": a recording that failed on its own.
  const recordingFailed = useCallback((payload) => {
    setIsRecording(false);
    setIsProcessing(false);
    window.alert('Recording error: ' + (typeof payload === 'string' ? payload : JSON.stringify(payload)));
  }, []);

  return { isRecording, isProcessing, recordingSeconds, toggleRecording, recordingFailed };
}
