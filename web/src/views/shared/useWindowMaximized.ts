import { useEffect, useState } from 'react';
import { WINDOW_RESIZED, windowClient } from '../../client/window';
import { useBridgeEvent } from './useBridgeEvent';

// Whether this window is maximised: read when the caller appears, after every resize, and when
// the caller asks again.
export function useWindowMaximized(): [maximized: boolean, reread: () => void] {
  const [maximized, setMaximized] = useState(false);
  const query = () =>
    void windowClient.isMaximized().then(
      (m) => setMaximized(m === true),
      () => undefined,
    );
  useEffect(query, []);
  useBridgeEvent(WINDOW_RESIZED, query);
  return [maximized, query];
}
