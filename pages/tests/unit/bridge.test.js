import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit, invoke, listen, load, open } from '../../src/api/index.js';
import { forgetStores } from '../../src/api/store.js';
import { installFakeBridge } from '../support/fakeBridge.js';

let fake;
beforeEach(() => {
  fake = installFakeBridge({ files: { 'settings.json': { fps: '60', empty: null } } });
  forgetStores();
});
afterEach(() => {
  delete window.webkit;
});

describe('invoke', () => {
  it('sends the command and its arguments and resolves with the answer', async () => {
    fake.answer('get_monitors', [{ id: 1, name: 'Display 1 (1920x1080)', is_primary: true, width: 1920, height: 1080 }]);
    await expect(invoke('get_monitors')).resolves.toHaveLength(1);
    await expect(invoke('set_mic_volume', { volume: 0.5 })).resolves.toBeNull();
    expect(fake.log).toEqual([
      { cmd: 'get_monitors', args: {} },
      { cmd: 'set_mic_volume', args: { volume: 0.5 } },
    ]);
  });

  it('rejects with an Error that carries the error text', async () => {
    fake.answer('start_recording', { reject: 'A recording is already in progress.' });
    const err = await invoke('start_recording', {}).catch((e) => e);
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe('A recording is already in progress.');
  });

  it('turns a missing answer into null', async () => {
    fake.answer('stop_recording', () => undefined);
    await expect(invoke('stop_recording')).resolves.toBeNull();
  });

  it('rejects when the page runs without the bridge', async () => {
    delete window.webkit;
    await expect(invoke('get_monitors')).rejects.toThrow('The page bridge is not available');
  });
});

describe('events', () => {
  it('delivers an event to every handler of its name, in order, and stops after unlisten', async () => {
    const seen = [];
    const unlistenA = await listen('recording-error', (e) => seen.push(['a', e.event, e.payload]));
    await listen('recording-error', (e) => seen.push(['b', e.payload]));
    await listen('window-hidden', () => seen.push(['other']));

    window.__vostrelEvent('recording-error', 'disk full');
    unlistenA();
    unlistenA();
    window.__vostrelEvent('recording-error', 'again');

    expect(seen).toEqual([
      ['a', 'recording-error', 'disk full'],
      ['b', 'disk full'],
      ['b', 'again'],
    ]);
    expect(fake.calls('plugin:event|listen')).toEqual([
      { event: 'recording-error' },
      { event: 'recording-error' },
      { event: 'window-hidden' },
    ]);
    expect(fake.calls('plugin:event|unlisten')).toHaveLength(1);
  });

  it('a throwing handler does not keep the others from the event', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen = [];
    await listen('clear-drawing', () => {
      throw new Error('boom');
    });
    await listen('clear-drawing', () => seen.push('second'));
    window.__vostrelEvent('clear-drawing', null);
    expect(seen).toEqual(['second']);
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it('an event nobody listens to is dropped', () => {
    expect(() => window.__vostrelEvent('nobody-listens', 1)).not.toThrow();
  });

  it('emit sends the event and its payload', async () => {
    await emit('brush-size-changed', { size: 4 });
    expect(fake.calls('plugin:event|emit')).toEqual([{ event: 'brush-size-changed', payload: { size: 4 } }]);
  });

  it('a refused listen rejects and registers nothing', async () => {
    fake.answer('plugin:event|listen', { reject: "Command plugin:event|listen not allowed by the window's grants" });
    await expect(listen('clear-drawing', () => {})).rejects.toThrow('not allowed');
  });
});

describe('settings store', () => {
  it('gives one store object per path', async () => {
    const [a, b] = await Promise.all([load('settings.json'), load('settings.json')]);
    expect(a).toBe(b);
    expect(await load('settings.json')).toBe(a);
    expect(fake.calls('plugin:store|load')).toEqual([{ path: 'settings.json' }]);
  });

  it('tells an absent key from a stored null', async () => {
    const store = await load('settings.json');
    expect(await store.get('fps')).toBe('60');
    expect(await store.get('empty')).toBeNull();
    expect(await store.get('missing')).toBeUndefined();
  });

  it('sets and saves', async () => {
    const store = await load('settings.json');
    await store.set('micVolume', 0);
    await store.save();
    expect(fake.files.get('settings.json')).toEqual({ fps: '60', empty: null, micVolume: 0 });
  });

  it('a failed load is tried again by the next load', async () => {
    fake.answer('plugin:store|load', { reject: 'no data folder' });
    await expect(load('settings.json')).rejects.toThrow('no data folder');
    fake.answer('plugin:store|load', 7);
    await expect(load('settings.json')).resolves.toMatchObject({ rid: 7 });
  });
});

describe('folder dialog', () => {
  it.each([
    [{ directory: true, multiple: false, defaultPath: '/home/u/clips' }, { directory: true, multiple: false, defaultPath: '/home/u/clips' }],
    [{ directory: true, multiple: false, defaultPath: '' }, { directory: true, multiple: false }],
    [{ directory: true }, { directory: true, multiple: false }],
  ])('open(%j) asks the shell with %j', async (options, sent) => {
    fake.answer('plugin:dialog|open', '/chosen');
    await expect(open(options)).resolves.toBe('/chosen');
    expect(fake.calls('plugin:dialog|open')).toEqual([{ options: sent }]);
  });
});
