// The back end's events, each registered once for the life of the page
// (in the order of `handlers`) and handled by the handler of the latest render.
import { useEffect } from 'react';
import { listen } from '../api/index.js';
import { useLatest } from './useLatest.js';

const logError = (err) => console.error(err);

export function useBackendEvents(handlers) {
  const latest = useLatest(handlers);
  const names = Object.keys(handlers).join('\n');
  useEffect(() => {
    const registrations = names
      .split('\n')
      .map((name) => listen(name, (event) => latest.current[name](event.payload)));
    for (const registration of registrations) registration.catch(logError);
    return () => {
      for (const registration of registrations) registration.then((unlisten) => unlisten(), () => {});
    };
  }, [names, latest]);
}
