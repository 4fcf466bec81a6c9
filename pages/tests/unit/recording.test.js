import { describe, expect, it } from 'vitest';
import { formatTime, startRecordingArgs } from '../../src/app/recording.js';

describe('formatTime', () => {
  it.each([
    [0, '00:00'],
    [9, '00:09'],
    [59, '00:59'],
    [60, '01:00'],
    [61, '01:01'],
    [3599, '59:59'],
    [3600, '60:00'],
    [6000, '100:00'],
  ])('%i seconds → %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });
});

describe('start_recording arguments', () => {
  const settings = {
    fps: '30',
    quality: 'High',
    resolution: 'Native',
    selectedMic: 'Default',
    savePath: '',
    selectedMonitor: null,
    selectedSysAudio: 'Default',
  };

  it('sends the defaults as null and the native height', () => {
    expect(startRecordingArgs(settings)).toEqual({
      fps: 30,
      bitrate: 15000000,
      micName: null,
      targetHeight: 0,
      saveDir: null,
      monitorId: null,
      sysAudioName: null,
    });
  });

  it.each([
    ['High', 15000000],
    ['Medium', 8000000],
    ['Low', 4000000],
    ['Ultra', 15000000],
    ['', 15000000],
    [undefined, 15000000],
    ['toString', 15000000],
  ])('quality %s → bitrate %i', (quality, bitrate) => {
    expect(startRecordingArgs({ ...settings, quality }).bitrate).toBe(bitrate);
  });

  it.each([
    ['Native', 0],
    ['4K', 2160],
    ['2K', 1440],
    ['1080p', 1080],
    ['720p', 720],
    ['480p', 0],
    [null, 0],
    ['constructor', 0],
  ])('resolution %s → targetHeight %i', (resolution, targetHeight) => {
    expect(startRecordingArgs({ ...settings, resolution }).targetHeight).toBe(targetHeight);
  });

  it.each([
    ['30', 30],
    ['60', 60],
    ['60fps', 60],
    ['', 30],
    ['abc', 30],
    ['0', 30],
  ])('fps %j → %i', (fps, expected) => {
    expect(startRecordingArgs({ ...settings, fps }).fps).toBe(expected);
  });

  it('sends chosen devices, folder and display as they are', () => {
    expect(
      startRecordingArgs({
        ...settings,
        selectedMic: 'USB Mic',
        selectedSysAudio: 'Speakers',
        savePath: '/home/u/clips',
        selectedMonitor: 0,
      }),
    ).toMatchObject({ micName: 'USB Mic', sysAudioName: 'Speakers', saveDir: '/home/u/clips', monitorId: 0 });
  });
});
