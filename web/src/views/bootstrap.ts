// Runs when the script is evaluated, before the first render: marks the approval window for
// the style sheet and repeats the main window's show after a normal launch.
import { currentWindowLabel } from '../client/bridge';
import { autostartClient } from '../client/commands';
import { windowClient } from '../client/window';

export const APPROVAL_WINDOW = 'connection-approval';
export const MAIN_WINDOW = 'main';
export const SHOW_MAIN_DELAYS_MS = [0, 500, 5_000];

let autostartMemo: Promise<boolean> | null = null;

// One answer per page; a failed call counts as a normal launch.
function launchedFromAutostart(): Promise<boolean> {
  // After an autostart launch the window stays as the shell created it: no show of our own.
  autostartMemo ??= autostartClient.isLaunchFromAutostart().then(
    (v) => v === true,
    () => false,
  );
  return autostartMemo;
}

async function showMainStep(): Promise<void> {
  if (currentWindowLabel() !== MAIN_WINDOW) return;
  if (await launchedFromAutostart()) return;
  windowClient.show().catch(() => undefined);
}

export function bootstrapWindow(): void {
  if (currentWindowLabel() === APPROVAL_WINDOW) {
    document.documentElement.classList.add('host-status-window');
    document.body.classList.add('host-status-window');
  }
  for (const delay of SHOW_MAIN_DELAYS_MS) {
    if (delay === 0) void showMainStep();
    else setTimeout(() => void showMainStep(), delay);
  }
}
