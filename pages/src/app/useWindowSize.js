// Sizes the control-bar window to the bar, or to the bar and the open panel.
import { useEffect } from 'react';
import { invoke } from '../api/index.js';

export const BAR_WIDTH = 600;
const BAR_HEIGHT = 60;
const RESIZE_DELAY_MS = 10;
const CLOSED_RESIZE_DELAY_MS = 300;
const PANEL_EXTRA_HEIGHT = 70;
const PANEL_FALLBACK_HEIGHT = 480;

// windowSizeEffect: 10 ms after a change the open panel is measured; a
// closed panel shrinks the window 300 ms later, once it has slid shut.
export function useWindowSize({ showSettings, settingsTab, showColorPicker, panelRef }) {
  useEffect(() => {
    let closedTimer = null;
    const timer = setTimeout(() => {
      if (showSettings) {
        const panel = panelRef.current;
        const height = panel ? panel.scrollHeight + PANEL_EXTRA_HEIGHT : PANEL_FALLBACK_HEIGHT;
        invoke('set_window_size', { width: BAR_WIDTH, height }).catch((err) =>
          console.error('Window resize error:', err),
        );
      } else {
        closedTimer = setTimeout(() => {
          closedTimer = null;
          invoke('set_window_size', { width: BAR_WIDTH, height: BAR_HEIGHT }).catch(() => {});
        }, CLOSED_RESIZE_DELAY_MS);
      }
    }, RESIZE_DELAY_MS);
    return () => {
      clearTimeout(timer);
      if (closedTimer !== null) clearTimeout(closedTimer);
    };
    // settingsTab and showColorPicker change the panel's height, so each
    // change of them measures it again.
  }, [showSettings, settingsTab, showColorPicker, panelRef]);
}
