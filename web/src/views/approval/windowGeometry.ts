// The approval window's monitor and frame as the shell gives them; a failed ask is null.
import { geometryClient, type MonitorInfo } from '../../client/window';
import type { Outer } from './approvalLogic';

export const nothrow = <T>(p: Promise<T>) => p.catch(() => null);

export async function monitor(): Promise<MonitorInfo | null> {
  return (await nothrow(geometryClient.currentMonitor())) ?? (await nothrow(geometryClient.primaryMonitor()));
}
export async function outer(): Promise<Outer | null> {
  const [position, size] = await Promise.all([
    nothrow(geometryClient.outerPosition()),
    nothrow(geometryClient.outerSize()),
  ]);
  return position && size ? { position, size } : null;
}
