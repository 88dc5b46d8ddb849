import { currentWindowLabel, invoke } from '../client/bridge';
import { autostartClient } from '../client/commands';

export function hideIfAutostarted(): void {
  if (currentWindowLabel() !== 'main') return;
  autostartClient
    .isLaunchFromAutostart()
    .then((fromAutostart) => {
      if (fromAutostart) return invoke('plugin:window|hide');
    })
    .catch((e) => console.error('[Corvane]', e));
}
