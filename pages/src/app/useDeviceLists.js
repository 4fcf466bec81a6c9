// The device check and the three lists the panel offers (microphones,
// output devices, displays), asked for once at start-up.
import { useCallback, useState } from 'react';
import { invoke } from '../api/index.js';

const logError = (err) => console.error(err);
const asList = (value) => (Array.isArray(value) ? value : []);

// `onList(list, names)` hears each device list as it arrives ("mic" or
// "sysAudio"), for the check of the stored device choice.
export function useDeviceLists({ onList }) {
  const [hasMic, setHasMic] = useState(true);
  const [audioDevicesReady, setAudioDevicesReady] = useState(false);
  const [microphones, setMicrophones] = useState([]);
  const [sysAudioDevices, setSysAudioDevices] = useState([]);
  const [monitors, setMonitors] = useState([]);

  // The device check (then the two lists) and the display list, side by side.
  const queryDevices = useCallback(() => {
    invoke('check_audio_devices')
      .then(
        (status) => {
          const micExists = Boolean(status && status.has_mic);
          setHasMic(micExists);
          if (micExists) {
            invoke('get_microphones').then((list) => {
              const names = asList(list);
              setMicrophones(names);
              onList('mic', names);
            }, logError);
          }
          invoke('get_output_devices').then((list) => {
            const names = asList(list);
            setSysAudioDevices(names);
            onList('sysAudio', names);
          }, logError);
        },
        () => {},
      )
      .finally(() => setAudioDevicesReady(true));

    invoke('get_monitors').then((list) => setMonitors(asList(list)), logError);
  }, [onList]);

  return { hasMic, audioDevicesReady, microphones, sysAudioDevices, monitors, queryDevices };
}
