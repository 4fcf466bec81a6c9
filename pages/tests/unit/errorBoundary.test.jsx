import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ErrorBoundary from '../../src/ErrorBoundary.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

function Throws() {
  throw new Error('bad stored value');
}

afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('a render that throws', () => {
  it('shows the fallback in place of the part that failed and logs where it happened', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const container = document.createElement('div');
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () =>
      root.render(
        <div>
          <span>bar</span>
          <ErrorBoundary where="the control bar" fallback={<p role="alert">failed</p>}>
            <Throws />
          </ErrorBoundary>
        </div>,
      ),
    );
    expect(container.textContent).toBe('barfailed');
    expect(error).toHaveBeenCalledWith('Render error in the control bar:', expect.objectContaining({ message: 'bad stored value' }), expect.anything());
    await act(async () => root.unmount());
  });
});
