// Whether screenshots and on-screen text can be taken here: null while unknown.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../frame/shell.js';

export function useCaptureSupport() {
  const [support, set_support] = useState(null);
  useEffect(() => {
    let live = true;
    invoke('capture_support').then((answer) => {
      if (live && answer && typeof answer === 'object') {
        set_support({ screen: answer.screen === true, setup: answer.setup });
      }
    }, () => {});
    return () => {
      live = false;
    };
  }, []);
  return support;
}
