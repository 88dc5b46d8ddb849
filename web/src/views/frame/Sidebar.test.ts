import { describe, expect, it } from 'vitest';
import { isActivePath } from './Sidebar';

describe('navigation item activity', () => {
  it.each([
    ['/', '/', true],
    ['/', '/devices', false],
    ['/devices', '/devices', true],
    ['/settings', '/settingsx', true],
    ['/settings', '/settings/relay', true],
    ['/records', '/', false],
  ])('%s on %s: %j', (item, current, active) => expect(isActivePath(item, current)).toBe(active));
});
