// Capturing a new global shortcut on the tab "Keys": listening, the checks
// against the other actions, the update with the back end, and reset.
//
// While a card listens, the back end hands the presses of our own grabbed
// combinations to the page ("shortcut-pressed") instead of running their
// actions, so they can be recognised as an action's own or as in use.
//
// One change at a time: while update_shortcut is pending, key presses,
// card clicks and "Reset to Defaults" are ignored (the panel shows the cards
// and the button disabled). Ending the listening then (Escape, another tab,
// the panel closing) cancels the change: once the update has answered, the
// old combination is registered again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../api/index.js';
import { SHORTCUT_ACTIONS, defaultShortcuts } from './settingsFile.js';
import { shortcutFromKey } from './shortcuts.js';
import { useLatest } from './useLatest.js';

const NOTICE_MS = 1500;
const SHORTCUT_PRESSED_EVENT = 'shortcut-pressed';
const logError = (err) => console.error(err);

// A value shown for 1500 ms; a new one restarts the time.
function useNotice() {
  const [value, setValue] = useState(null);
  const timerRef = useRef(null);
  const show = useCallback((next) => {
    setValue(next);
    clearTimeout(timerRef.current);
    timerRef.current = setTimeout(() => {
      timerRef.current = null;
      setValue(null);
    }, NOTICE_MS);
  }, []);
  const clear = useCallback(() => {
    clearTimeout(timerRef.current);
    timerRef.current = null;
    setValue(null);
  }, []);
  useEffect(() => () => clearTimeout(timerRef.current), []);
  return [value, show, clear];
}

export function useShortcutCapture({ shortcuts, setShortcuts, persistSetting, persistShortcut, keysTabOpen }) {
  const [listeningFor, setListeningFor] = useState(null);
  const [shortcutPending, setShortcutPending] = useState(false);
  const [shortcutConflict, showConflict, clearConflict] = useNotice();

  // Set at once (not at the next render), so that a second key press in the
  // same moment already sees the update under way.
  const pendingRef = useRef(false);
  const cancelledRef = useRef(false);

  const endListening = useCallback(() => {
    if (pendingRef.current) cancelledRef.current = true;
    setListeningFor(null);
    clearConflict();
  }, [clearConflict]);

  const onShortcutCardClick = (action) => {
    if (pendingRef.current) return;
    clearConflict();
    setListeningFor((current) => (current === action ? null : action));
  };

  const applyShortcut = async (action, combination) => {
    const current = shortcuts;
    clearConflict();
    if (combination === current[action]) {
      setListeningFor(null);
      return;
    }
    if (SHORTCUT_ACTIONS.some((other) => other !== action && current[other] === combination)) {
      showConflict(combination);
      return;
    }
    pendingRef.current = true;
    cancelledRef.current = false;
    setShortcutPending(true);
    let registered = false;
    try {
      await invoke('update_shortcut', { action, oldShortcut: current[action], newShortcut: combination });
      registered = true;
    } catch (err) {
      // Only the console hears of a refusal; the card shows the old shortcut.
      console.error('Failed to update shortcut:', err);
    }
    let taken = registered;
    if (registered && cancelledRef.current) {
      try {
        await invoke('update_shortcut', { action, oldShortcut: combination, newShortcut: current[action] });
        taken = false;
      } catch (err) {
        // The back end still holds the new combination: the page follows it.
        console.error('Failed to update shortcut:', err);
      }
    }
    if (taken) {
      setShortcuts((shown) => ({ ...shown, [action]: combination }));
      persistShortcut(action, combination, current);
    }
    pendingRef.current = false;
    cancelledRef.current = false;
    setShortcutPending(false);
    setListeningFor(null);
  };

  const onResetShortcuts = async () => {
    if (pendingRef.current) return;
    try {
      await invoke('reset_shortcuts', {
        currentToolbar: shortcuts.toolbar,
        currentDraw: shortcuts.draw,
        currentErase: shortcuts.erase,
      });
      setShortcuts({ ...defaultShortcuts });
      persistSetting('shortcuts', { ...defaultShortcuts });
      setListeningFor(null);
      clearConflict();
    } catch (err) {
      console.error('Failed to reset shortcuts:', err);
    }
  };

  // The handler of the latest render, for the event registered once per
  // listening below.
  const capture = (combination) => {
    if (listeningFor === null || pendingRef.current) return;
    applyShortcut(listeningFor, combination);
  };
  const captureRef = useLatest(capture);

  // shortcutCaptureEffect: while listening, every key goes here first.
  useEffect(() => {
    if (listeningFor === null) return undefined;
    const captureKey = (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === 'Escape') {
        endListening();
        return;
      }
      if (pendingRef.current) return;
      const combination = shortcutFromKey(event);
      if (combination !== null) captureRef.current(combination);
    };
    window.addEventListener('keydown', captureKey, true);
    return () => window.removeEventListener('keydown', captureKey, true);
  }, [listeningFor, endListening, captureRef]);

  // A page that loads listens for nothing: a capture mode left on by the
  // document before it (a reload while a card listened) is turned off.
  useEffect(() => {
    invoke('set_shortcut_capture', { active: false }).catch(logError);
  }, []);

  // While any card listens, our own combinations come to the page.
  const listening = listeningFor !== null;
  const wasListeningRef = useRef(false);
  useEffect(() => {
    if (listening === wasListeningRef.current) return undefined;
    wasListeningRef.current = listening;
    if (!listening) {
      invoke('set_shortcut_capture', { active: false }).catch(logError);
      return undefined;
    }
    const registration = listen(SHORTCUT_PRESSED_EVENT, ({ payload }) => {
      if (typeof payload === 'string') captureRef.current(payload);
    });
    registration.catch(logError);
    invoke('set_shortcut_capture', { active: true }).catch(logError);
    return () => {
      registration.then((unlisten) => unlisten(), () => {});
    };
  }, [listening, captureRef]);

  // captureResetEffect: the panel leaving the tab "Keys" (a tab click, the
  // settings button, "window-hidden") ends the listening. It follows the
  // panel's state rather than each of the handlers that change it, and
  // endListening also clears a timer, which a render may not do.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect
    if (!keysTabOpen) endListening();
  }, [keysTabOpen, endListening]);

  return {
    listeningFor,
    shortcutConflict,
    shortcutPending,
    onShortcutCardClick,
    onResetShortcuts,
  };
}
