// The page side of the bridge to the back end: commands go out through the
// WebKit script-message handler "vostrel" (which answers with a promise),
// events come in through window.__vostrelEvent, run by the shell in every page.

function messageHandler() {
  const handler = window.webkit?.messageHandlers?.vostrel;
  if (!handler || typeof handler.postMessage !== 'function') {
    throw new Error('The page bridge is not available');
  }
  return handler;
}

function asError(reason) {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === 'string' ? reason : JSON.stringify(reason));
}

// Sends a command with a JSON object of arguments. Resolves with its JSON
// answer (null when the back end gave none), rejects with an Error whose
// message is the back end's error text.
export async function invoke(cmd, args = {}) {
  let answer;
  try {
    answer = await messageHandler().postMessage({ cmd, args });
  } catch (reason) {
    throw asError(reason);
  }
  return answer === undefined ? null : answer;
}

// Listeners by event name: id → handler. The ids are the back end's.
const listeners = new Map();

function dispatch(name, payload) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const [id, handler] of [...handlers]) {
    try {
      handler({ event: name, id, payload });
    } catch (err) {
      console.error(err);
    }
  }
}

// Registers a handler for a named event; the handler gets { event, id, payload }.
// Resolves with a function that removes it again (safe to call twice).
export async function listen(event, handler) {
  const id = await invoke('plugin:event|listen', { event });
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    handlers.delete(id);
    if (handlers.size === 0 && listeners.get(event) === handlers) listeners.delete(event);
    invoke('plugin:event|unlisten', { event, id }).catch((err) => console.error(err));
  };
}

// Emits a named event with a JSON payload to every page.
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}

// Entry point for the shell: window.__vostrelEvent(name, payload).
export function installEventEntry(target = window) {
  Object.defineProperty(target, '__vostrelEvent', {
    value: dispatch,
    configurable: true,
    writable: false,
  });
}

installEventEntry();
