// Drawing mode as the page knows it: the pen button and the draw shortcut's
// "toggle-drawing" both flip it and tell the back end.
import { useCallback, useRef, useState } from 'react';
import { invoke } from '../api/index.js';
import { useLatest } from './useLatest.js';

const logError = (err) => console.error(err);

export function useDrawingMode({ selectedMonitor }) {
  const [isDrawingMode, setIsDrawingMode] = useState(false);
  const monitorRef = useLatest(selectedMonitor);
  // The flag as last flipped, so that several toggles arriving before the
  // page renders again each flip the newest value.
  const flagRef = useRef(false);

  const flip = useCallback(() => {
    const next = !flagRef.current;
    flagRef.current = next;
    setIsDrawingMode(next);
    return next;
  }, []);

  const handlePenClick = async () => {
    const active = flip();
    try {
      await invoke('set_drawing_mode', { active, monitorId: selectedMonitor });
      if (active) await invoke('hide_main_window');
    } catch (err) {
      console.error('Failed to toggle drawing overlay:', err);
    }
  };

  // "toggle-drawing": the two commands go back to back, without waiting.
  const toggleFromShortcut = useCallback(() => {
    const active = flip();
    invoke('set_drawing_mode', { active, monitorId: monitorRef.current }).catch(logError);
    if (active) invoke('hide_main_window').catch(logError);
  }, [flip, monitorRef]);

  return { isDrawingMode, handlePenClick, toggleFromShortcut };
}
