import { describe, expect, it } from 'vitest';
import { filterVariants, VARIANTS } from './variants';

describe('icon workbench variants', () => {
  it('holds 43 distinct icons: 18 brand, 15 feature, 10 status, each a 128 view box', () => {
    expect(VARIANTS.length).toBe(43);
    expect(['brand', 'feature', 'status'].map((c) => filterVariants(c as 'brand').length)).toEqual([18, 15, 10]);
    expect(new Set(VARIANTS.map((v) => v.id)).size).toBe(43);
    expect(new Set(VARIANTS.map((v) => v.svg)).size).toBe(43);
    expect(VARIANTS.every((v) => v.svg.startsWith('<svg') && v.svg.includes('viewBox="0 0 128 128"'))).toBe(true);
    expect([VARIANTS[0].id, VARIANTS[42].id]).toEqual(['soft-d', 'trusted-badge']);
  });
});
