import { useEffect, useRef } from 'react';
import { listen } from '../../client/bridge';

// The core's `event` while the component is shown (none while `event` is null). The newest
// `handler` gets each payload, so a handler built at every render does not listen anew.
// `listening` runs once the handler is in place (a window that asks for its close requests
// only once someone hears them); what it returns runs when the listening ends.
export function useBridgeEvent<T = unknown>(
  event: string | null,
  handler: (payload: T) => void,
  listening?: () => (() => void) | void,
): void {
  const latest = useRef({ handler, listening });
  latest.current = { handler, listening };
  useEffect(() => {
    if (event === null) return undefined;
    let gone = false;
    let off: (() => void) | undefined;
    let done: (() => void) | void;
    // The bridge adds the handler at once; the promise only hands back its removal.
    listen<T>(event, (p) => {
      if (!gone) latest.current.handler(p);
    }).then(
      (f) => {
        if (gone) return f();
        off = f;
        done = latest.current.listening?.();
      },
      () => undefined,
    );
    return () => {
      gone = true;
      off?.();
      done?.();
    };
  }, [event]);
}
