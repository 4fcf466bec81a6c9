// The shell's native folder and file dialog.
import { invoke } from './bridge.js';

// Opens the dialog; resolves with the chosen path, or null when cancelled.
// options: { directory, multiple, defaultPath, title }.
export async function open(options = {}) {
  const { directory = false, multiple = false, defaultPath, title } = options;
  const request = { directory, multiple };
  if (defaultPath !== undefined && defaultPath !== null && defaultPath !== '') {
    request.defaultPath = defaultPath;
  }
  if (title !== undefined) request.title = title;
  const answer = await invoke('plugin:dialog|open', { options: request });
  return answer === undefined ? null : answer;
}
