// A ref that holds the value of the last render, for handlers that are
// registered once and answers that arrive later. It is set after the
// render has been committed, never during it.
import { useEffect, useRef } from 'react';

export function useLatest(value) {
  const ref = useRef(value);
  useEffect(() => {
    ref.current = value;
  });
  return ref;
}
