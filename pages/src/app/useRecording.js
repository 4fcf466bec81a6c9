// The record toggle, the stop under way and the running timer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../api/index.js';

const errorText = (err) => (err instanceof Error ? err.message : String(err));

export function useRecording() {
  const [isRecording, setIsRecording] = useState(false);
  const [isProcessing, setIsProcessing] = useState(false);
  const [recordingSeconds, setRecordingSeconds] = useState(0);
  // A start or a stop under way. Set at once, not at the next render, so
  // that a second click in the same moment (a double click) already sees it.
  const pendingRef = useRef(false);
  // Whether a recording runs, as the last answer left it: a click that
  // comes before the next render decides by this, not by its render's state.
  const recordingRef = useRef(false);
  // The start under way, marked when a "recording-error" reports its
  // recording failed before its own answer came: that answer then shows no
  // recording, since no file is being written.
  const startRef = useRef(null);
  const setRecording = useCallback((value) => {
    recordingRef.current = value;
    setIsRecording(value);
  }, []);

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
  // `startArgs()` gives at the moment of the click. A click while a start or
  // a stop is under way is ignored, so that the page never asks for a second
  // start of a recording that is starting, nor for a stop before it runs.
  const toggleRecording = async (startArgs) => {
    if (pendingRef.current) return;
    pendingRef.current = true;
    try {
      if (recordingRef.current) {
        setRecording(false);
        setIsProcessing(true);
        try {
          await invoke('stop_recording');
        } catch (err) {
          console.error(err);
        }
        setIsProcessing(false);
        return;
      }
      const start = { failed: false };
      startRef.current = start;
      try {
        await invoke('start_recording', startArgs());
        if (!start.failed) setRecording(true);
      } catch (err) {
        const message = errorText(err);
        console.error('Failed to start recording:', message);
        window.alert('Recording failed: ' + message);
      }
    } finally {
      startRef.current = null;
      pendingRef.current = false;
    }
  };

  // "recording-error": a recording that failed on its own.
  const recordingFailed = useCallback((payload) => {
    if (startRef.current) startRef.current.failed = true;
    setRecording(false);
    setIsProcessing(false);
    window.alert('Recording error: ' + (typeof payload === 'string' ? payload : JSON.stringify(payload)));
  }, [setRecording]);

  return { isRecording, isProcessing, recordingSeconds, toggleRecording, recordingFailed };
}
